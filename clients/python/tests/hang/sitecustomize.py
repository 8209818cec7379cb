# Loaded by the client's Python in the hung-server cases: just before its request
# VADOK_TEST_HANG_ON ("PUT ramdisk/gpio17.txt"), the web server (VADOK_TEST_HANG_PID) is
# stopped with SIGSTOP, so that request meets a server that hangs. The test continues it.
import os
import signal
import urllib.request

_real = urllib.request.urlopen
_method, _, _path = os.environ.get("VADOK_TEST_HANG_ON", "").partition(" ")


def _urlopen(request, *args, **kwargs):
    if isinstance(request, urllib.request.Request) and request.get_method() == _method and \
            request.full_url.endswith("/" + _path) and os.environ.pop("VADOK_TEST_HANG_PID", None):
        os.kill(int(os.environ["VADOK_TEST_HANG_SERVER"]), signal.SIGSTOP)
    return _real(request, *args, **kwargs)


if _method:
    urllib.request.urlopen = _urlopen
