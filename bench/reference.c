/*
 * The heartbeat duty done with the fewest system calls, for the benchmark: the same start-up
 * and platform calls as vadok (libgpiod, the bus, the exchange files), the same console lines
 * and files, and one write to standard output for each point where vadok flushes it. Each
 * heartbeat: the event read, the 80-byte bus read, the dump, status.csv, sets.csv, sets.ack,
 * the echo, the 20-byte bus write, its line, and the stat of the pulse request. Read-back
 * and download edges are only taken; a pulse request gets its pulse.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gpiod.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define STATUS_BYTES 80
#define SETTINGS_BYTES 20
#define SOURCE_BYTES 4096
/* Outside 0 to 255, so no byte of a file can be mistaken for it: source.buf is unsigned and a 0xFF
   byte comes back as 255. */
#define END_OF_DATA (-1)

static const char status_path[] = "/var/www/html/ramdisk/status.csv";
static const char sets_path[] = "/var/www/html/ramdisk/sets.csv";
static const char ack_path[] = "/var/www/html/ramdisk/sets.ack";
static const char pulse_path[] = "/var/www/html/ramdisk/gpio17.txt";

static const char edge4_msg[] = "GPIO4 rising edge detected \xe2\x86\x92 do I2C transaction\n";
static const char sent_msg[] = "Sent 20 bytes to the MSP\n";

static int bus = -1;
/* Keeps its contents between heartbeats. A failed bus read does not end the heartbeat, so
   status.csv is then written from whatever is here, zeros before the first read. */
static unsigned char rx[STATUS_BYTES];
static unsigned char tx[SETTINGS_BYTES];

/* Standard output, written once per flush point. */
static char out[8192];
/* Bytes waiting in out. Nothing checks them against its size; the flush points keep them few. The
   most is the edge message and a full dump: 50 + 10 + 80 * 4 + 1 = 381 bytes. */
static size_t out_len;

/*
 * Standard output and error go straight to the kernel, as the C library's stdio writes them
 * for the daemon: the simulator's preload takes over write() to find its devices, and stdio's
 * own writes never pass through it, so neither program pays the simulator for its console.
 */
static void put_all(int fd, const char* p, size_t n) {
    /* A short write goes on from where it stopped and an interrupted one is repeated; any other
       failure drops the rest of the text. */
    while (n > 0) {
        ssize_t put = syscall(SYS_write, fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        p += put;
        n -= (size_t)put;
    }
}

static void flush_out(void) {
    if (out_len > 0)
        put_all(1, out, out_len);
    /* Emptied even if the write failed, so a dead console cannot make out fill up. */
    out_len = 0;
}

static void append(const char* p, size_t n) {
    memcpy(out + out_len, p, n);
    out_len += n;
}

/* Writes value without leading zeros or a terminator and returns the place after the last digit.
   Three digits at most, so value must be below 1000; the callers pass bytes. */
static char* put_decimal(unsigned value, char* p) {
    if (value >= 100) {
        *p++ = (char)('0' + value / 100);
        /* From here the tens digit is written even when it is 0: 207 leaves 7, which gives "07"
           after the "2". */
        value %= 100;
        *p++ = (char)('0' + value / 10);
    } else if (value >= 10) {
        *p++ = (char)('0' + value / 10);
    }
    *p++ = (char)('0' + value % 10);
    return p;
}

/* Pending standard output goes first, so the two streams keep their order when they share a
   terminal or a log. */
static void fail_line(const char* text) {
    flush_out();
    put_all(2, text, strlen(text));
}

/* What perror prints, written the same way. */
static void fail_line_errno(const char* word, int err) {
    char text[256];
    int n = snprintf(text, sizeof text, "%s: %s\n", word, strerror(err));
    flush_out();
    put_all(2, text, (size_t)n);
}

/* Gives a descriptor of a regular file, or -1. The stat keeps a device or FIFO from being opened
   at all; the fstat checks what was really opened, as the path may change in between. O_NONBLOCK
   keeps a FIFO swapped in at that moment from hanging the open. */
static int open_for_reading(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

/* As open_for_reading, but a missing file is created and a symbolic link as the last part of the
   path is refused. There is no O_TRUNC: old contents stay until the caller truncates, after the
   type has been checked. */
static int open_for_writing(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ---- sets.csv: the first line, up to 20 comma-separated 32-bit integers, low 8 bits kept ---- */

struct source {
    int fd;
    /* buf[pos] up to buf[len - 1] is still unread; pos == len means the buffer is used up. */
    size_t pos, len;
    int ended;
    unsigned char buf[SOURCE_BYTES];
};

/* Returns the next byte without consuming it, refilling the buffer when needed. A read error
   counts as the end of the file, and ended makes that final, so no further read is tried. */
static int peek_byte(struct source* s) {
    while (s->pos == s->len) {
        if (s->ended)
            return END_OF_DATA;
        ssize_t got = read(s->fd, s->buf, sizeof s->buf);
        if (got < 0 && errno == EINTR)
            continue;
        s->pos = 0;
        s->len = got > 0 ? (size_t)got : 0;
        if (got <= 0)
            s->ended = 1;
    }
    return s->buf[s->pos];
}

static int take_byte(struct source* s) {
    int c = peek_byte(s);
    if (c != END_OF_DATA)
        s->pos++;
    return c;
}

static int ends_field(int c) {
    return c == END_OF_DATA || c == ',' || c == '\n';
}

/* Consumes one field with its terminator, which goes to *end. Leading blanks and text after the
   digits are skipped; a field with no digits or outside 32 bits gives 0. So " 12abc," gives 12 and
   "x5," gives 0. */
static unsigned char read_field(struct source* s, int* end) {
    int c = take_byte(s);
    /* The range '\t' to '\r' contains '\n', so the terminator test must come first or an empty
       last field would run on into the next line. */
    while (!ends_field(c) && (c == ' ' || (c >= '\t' && c <= '\r')))
        c = take_byte(s);
    int negative = 0;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = take_byte(s);
    }
    int any = 0;
    unsigned long long magnitude = 0;
    while (c >= '0' && c <= '9') {
        any = 1;
        /* Stops growing once past 2^31, so any number of digits fits in 64 bits, while the digits
           are still consumed. The value stays too large and is rejected below. */
        if (magnitude <= 2147483648ULL)
            magnitude = magnitude * 10 + (unsigned)(c - '0');
        c = take_byte(s);
    }
    while (!ends_field(c))
        c = take_byte(s);
    *end = c;
    if (!any || magnitude > (negative ? 2147483648ULL : 2147483647ULL))
        return 0;
    /* Conversion to unsigned char is modulo 256: 300 becomes 44 and -1 becomes 255. */
    return (unsigned char)(negative ? -(long long)magnitude : (long long)magnitude);
}

static void read_settings(void) {
    int fd = open_for_reading(sets_path);
    if (fd < 0) {
        fail_line("Warning: sets.csv not found, using default values\n");
        memset(tx, 0, sizeof tx);
        return;
    }
    struct source s;
    s.fd = fd;
    s.pos = s.len = 0;
    s.ended = 0;
    /* An empty file leaves tx as the last heartbeat had it, unlike a missing one, which zeroes it. */
    if (peek_byte(&s) != END_OF_DATA) {
        size_t k = 0;
        /* Starts as a comma so that the first field is read. "5,7\n" stores 5 and 7, then the
           newline ends the loop and the other 18 bytes become 0. Fields after the twentieth are
           not read. */
        int end = ',';
        while (k < SETTINGS_BYTES && end == ',')
            tx[k++] = read_field(&s, &end);
        memset(tx + k, 0, SETTINGS_BYTES - k);
    }
    close(fd);
}

/* ---- the heartbeat ---- */

static void heartbeat(void) {
    /* Only queued here, so that it leaves in the same write as the dump, or ahead of the error
       line if the bus read fails. */
    append(edge4_msg, sizeof edge4_msg - 1);
    if (read(bus, rx, STATUS_BYTES) == STATUS_BYTES) {
        char* p = out + out_len;
        memcpy(p, "Received: ", 10);
        p += 10;
        for (size_t i = 0; i < STATUS_BYTES; ++i) {
            p = put_decimal(rx[i], p);
            *p++ = ' ';
        }
        *p++ = '\n';
        out_len = (size_t)(p - out);
        flush_out();
    } else {
        fail_line("I2C read error\n");
    }

    /* Exactly large enough for the worst case: 80 numbers of three digits, 79 commas and the
       newline make 320 bytes. */
    char line[STATUS_BYTES * 4];
    char* p = line;
    for (size_t i = 0; i < STATUS_BYTES; ++i) {
        if (i > 0)
            *p++ = ',';
        p = put_decimal(rx[i], p);
    }
    *p++ = '\n';
    int fd = open_for_writing(status_path);
    if (fd < 0) {
        fail_line("Failed to open status.csv for writing\n");
        return;
    }
    /* The old contents must go before the write, or a shorter new line would leave the tail of the
       previous one behind it. */
    int ok = ftruncate(fd, 0) == 0;
    if (ok) {
        size_t n = (size_t)(p - line);
        ok = write(fd, line, n) == (ssize_t)n;
    }
    /* close comes first in the test so that the descriptor is released even after a failed write.
       A failure here ends the heartbeat: no settings are read, sets.ack is not touched and nothing
       is sent on the bus. */
    if (close(fd) != 0 || !ok) {
        fail_line("Error: write failed \n");
        return;
    }

    read_settings();

    /* Leaves sets.ack empty, creating it if needed, once the settings are in tx and before they
       are sent. Failing to open it does not hold up the bus write. */
    fd = open_for_writing(ack_path);
    if (fd >= 0) {
        (void)ftruncate(fd, 0);
        close(fd);
    }

    p = out + out_len;
    memcpy(p, "txBuf contents: ", 16);
    p += 16;
    for (size_t i = 0; i < SETTINGS_BYTES; ++i) {
        p = put_decimal(tx[i], p);
        *p++ = ',';
    }
    *p++ = '\n';
    out_len = (size_t)(p - out);
    flush_out();

    if (write(bus, tx, SETTINGS_BYTES) == SETTINGS_BYTES) {
        append(sent_msg, sizeof sent_msg - 1);
        flush_out();
    } else {
        flush_out();
        fail_line_errno("write", errno);
    }
}

/* The few libgpiod calls, on libgpiod 1 (lines of the chip) or 2 (one request per line). */
#if VADOK_GPIOD_MAJOR >= 2
typedef struct {
    struct gpiod_chip* chip;
    struct gpiod_line_request* request;
    unsigned offset;
} line_t;
/* One buffer with room for one event, shared by all input lines. The events are taken off the
   queue and their contents never looked at. */
static struct gpiod_edge_event_buffer* events;

static int get_line(struct gpiod_chip* chip, line_t* line, unsigned offset) {
    line->chip = chip;
    line->offset = offset;
    /* request_line reports failure by this still being NULL, whichever of its steps went wrong. */
    line->request = NULL;
    return 0;
}
/* Claims the line, as an output starting low or as an input that reports rising edges with a
   pull-down. The three settings objects serve only the request and are freed on success and
   failure alike. */
static int request_line(line_t* line, const char* consumer, int output) {
    struct gpiod_line_settings* settings = gpiod_line_settings_new();
    struct gpiod_line_config* line_config = gpiod_line_config_new();
    struct gpiod_request_config* request_config = gpiod_request_config_new();
    if (settings != NULL && line_config != NULL && request_config != NULL) {
        if (output) {
            gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT);
            gpiod_line_settings_set_output_value(settings, GPIOD_LINE_VALUE_INACTIVE);
        } else {
            gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_INPUT);
            gpiod_line_settings_set_edge_detection(settings, GPIOD_LINE_EDGE_RISING);
            gpiod_line_settings_set_bias(settings, GPIOD_LINE_BIAS_PULL_DOWN);
        }
        gpiod_request_config_set_consumer(request_config, consumer);
        if (gpiod_line_config_add_line_settings(line_config, &line->offset, 1, settings) == 0)
            line->request = gpiod_chip_request_lines(line->chip, request_config, line_config);
    }
    gpiod_request_config_free(request_config);
    gpiod_line_config_free(line_config);
    gpiod_line_settings_free(settings);
    return line->request == NULL ? -1 : 0;
}
static int line_value(line_t* line) {
    return gpiod_line_request_get_value(line->request, line->offset);
}
static void set_line(line_t* line, int value) {
    gpiod_line_request_set_value(line->request, line->offset,
                                 value ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
}
static int event_fd(line_t* line) {
    return gpiod_line_request_get_fd(line->request);
}
static void read_event(line_t* line) {
    /* Takes one event at most. Further queued edges keep the descriptor readable, so the next poll
       returns at once and each gets its own turn. */
    gpiod_line_request_read_edge_events(line->request, events, 1);
}
static void close_chip(struct gpiod_chip* chip, line_t* lines[], int count) {
    for (int i = 0; i < count; ++i)
        gpiod_line_request_release(lines[i]->request);
    gpiod_edge_event_buffer_free(events);
    gpiod_chip_close(chip);
}
#else
typedef struct {
    struct gpiod_line* line;
} line_t;
static struct gpiod_line_event event;

static int get_line(struct gpiod_chip* chip, line_t* line, unsigned offset) {
    line->line = gpiod_chip_get_line(chip, offset);
    return line->line == NULL ? -1 : 0;
}
static int request_line(line_t* line, const char* consumer, int output) {
    if (output)
        return gpiod_line_request_output(line->line, consumer, 0);
    const struct gpiod_line_request_config config = {consumer, GPIOD_LINE_REQUEST_EVENT_RISING_EDGE,
                                                     GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN};
    return gpiod_line_request(line->line, &config, 0);
}
static int line_value(line_t* line) {
    return gpiod_line_get_value(line->line);
}
static void set_line(line_t* line, int value) {
    gpiod_line_set_value(line->line, value);
}
static int event_fd(line_t* line) {
    return gpiod_line_event_get_fd(line->line);
}
static void read_event(line_t* line) {
    gpiod_line_event_read(line->line, &event);
}
static void close_chip(struct gpiod_chip* chip, line_t* lines[], int count) {
    (void)lines;
    (void)count;
    gpiod_chip_close(chip); /* releases the lines */
}
#endif

int main(void) {
    /* With the reader of the console gone, a write then fails and put_all gives up, instead of the
       signal ending the process. */
    signal(SIGPIPE, SIG_IGN);
    int n = snprintf(out, sizeof out, "pid=%d\n", (int)getpid());
    put_all(1, out, (size_t)n);

    struct gpiod_chip* chip = gpiod_chip_open("/dev/gpiochip0");
    if (chip == NULL)
        return 1;
#if VADOK_GPIOD_MAJOR >= 2
    events = gpiod_edge_event_buffer_new(1);
    if (events == NULL)
        return 1;
#endif
    line_t pulse;
    if (get_line(chip, &pulse, 17) < 0 || request_line(&pulse, "set_gpio17", 1) < 0)
        return 1;
    n = snprintf(out, sizeof out, "GPIO17 set LOW\nGPIO17 current value = %d\n", line_value(&pulse));
    put_all(1, out, (size_t)n);

    /* The order fixes the indexes used in the loop: 0 is GPIO4, the heartbeat, while 1 and 2 are
       the lines whose edges are only taken. */
    const unsigned offsets[3] = {4, 27, 22};
    line_t lines[3];
    for (int i = 0; i < 3; ++i)
        if (get_line(chip, &lines[i], offsets[i]) < 0)
            return 1;
    for (int i = 0; i < 3; ++i)
        if (request_line(&lines[i], "i2c_trigger", 0) < 0)
            return 1;
    bus = open("/dev/i2c-1", O_RDWR);
    /* Binds the descriptor to device address 0x71, which the plain read and write calls in
       heartbeat rely on. */
    if (bus < 0 || ioctl(bus, I2C_SLAVE, 0x71) < 0)
        return 1;
    static const char waiting[] = "Waiting for GPIO triggers on 4,27,22...\n";
    append(waiting, sizeof waiting - 1);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    /* Blocked, the stop signals no longer end the process by themselves but wait for the signalfd,
       so a heartbeat or pulse under way is finished and the lines are released. */
    sigprocmask(SIG_BLOCK, &stop, NULL);
    struct pollfd wait_set[4];
    for (int i = 0; i < 3; ++i)
        wait_set[i] = (struct pollfd){event_fd(&lines[i]), POLLIN, 0};
    wait_set[3] = (struct pollfd){signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC), POLLIN, 0};

    for (;;) {
        flush_out();
        /* The timeout lets the pulse request be looked for about once a second even when no edge
           arrives. */
        if (poll(wait_set, 4, 1000) < 0) {
            fail_line_errno("poll", errno);
            break;
        }
        if (wait_set[3].revents & POLLIN)
            break;
        if (wait_set[0].revents & POLLIN) {
            read_event(&lines[0]);
            heartbeat();
        }
        for (int i = 1; i < 3; ++i)
            if (wait_set[i].revents & POLLIN)
                read_event(&lines[i]);
        struct stat st;
        /* The file's existence is the request; its contents are not read. If unlink fails the file
           remains and the next pass pulses again. */
        if (stat(pulse_path, &st) == 0) {
            set_line(&pulse, 1);
            append("GPIO17 HIGH\n", 12);
            flush_out();
            if (unlink(pulse_path) != 0)
                fail_line_errno("unlink", errno);
            /* Holds the line high for two seconds. The loop stands still meanwhile, and edges wait
               in the kernel's queue. */
            usleep(2000000);
            set_line(&pulse, 0);
        }
        /* An error on a line ends the program only when no event is left to read there; with
           POLLIN set, the event was taken above and the loop goes on. */
        for (int i = 0; i < 3; ++i)
            if ((wait_set[i].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(wait_set[i].revents & POLLIN))
                goto done;
    }
done:
    close(bus);
    line_t* held[4] = {&lines[0], &pulse, &lines[2], &lines[1]}; /* by offset */
    close_chip(chip, held, 4);
    flush_out();
    return 0;
}
