// The demo's web server: a program such as lighttpd, started beside the demo with a listening
// socket of its own on 127.0.0.1 at a free port, and stopped with the demo.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace demo {

struct WebServer {
    pid_t pid = -1;
    int port = 0;
    int status = -1;  // exit status once ended by itself
    WebServer() = default;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    ~WebServer();
};

// Starts argv in its own process group, listening on port (0: a free one). It gets the socket
// as descriptor 3 the way a service manager passes one (LISTEN_FDS=1, LISTEN_PID), and
// VADOK_DEMO_WWW and VADOK_DEMO_CONTROL naming the web folder and the demo's control folder, and
// VADOK_DEMO_SOURCE the source tree, whose board configuration the demo's includes.
// It is sent SIGTERM should the demo die first. Returns false, having said why, when the
// socket or the process cannot be made.
bool startWebServer(WebServer& web, const std::vector<std::string>& argv, const std::string& www,
                    const std::string& control, int port = 0);

// True once the server has ended by itself; web.status then holds its exit status.
bool webServerEnded(WebServer& web);

// Ends the server (SIGTERM to its group, SIGKILL if it lingers) and waits for it.
void stopWebServer(WebServer& web);

}  // namespace demo
