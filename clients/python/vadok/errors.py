"""The one exception the library raises."""


class VadokError(Exception):
    """What went wrong, in one line (str(error)), and what kind of failure it was (error.kind).

    kind is one of:
      VadokError.FAILED    the exchange did not happen as the contract says (a web server that
                           does not answer, a file that cannot be read or written, a refused table)
      VadokError.REFUSED   the values or arguments given are not what the contract allows;
                           nothing was written
      VadokError.NOT_LIVE  vadok is not live: status.csv has not changed for three heartbeat
                           periods, or a request was not taken within its time limit
    """

    FAILED = "failed"
    REFUSED = "refused"
    NOT_LIVE = "not live"

    def __init__(self, message: str, kind: str = FAILED) -> None:
        super().__init__(message)
        self.kind = kind


class NoAnswer(VadokError):
    """The web server did not answer within its time limit, or the connection failed. The
    request may still take effect once the server answers again."""

    def __init__(self, message: str) -> None:
        super().__init__(message, VadokError.FAILED)
