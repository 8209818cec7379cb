"""vadok: a front end's side of vadok's exchange files, standard library only.

vadok moves an MSP microcontroller's status frame, settings, calibration tables and a pulse
request through small CSV files in /var/www/html (the ramdisk and calibration folders). This
package reads and writes them as the exchange files' contract (vadok-exchange.json) says,
over HTTP from the board's web server or straight in the folders:

    from vadok import Client, VadokError
    client = Client(url="http://127.0.0.1:8080/")   # or Client(folder="/var/www/html")
    status = client.status()                        # Status(frame, age, live, ...)
    client.write_settings([10, 20, 30])             # waits for the heartbeat that takes them
    client.pulse()                                  # waits for the pulse's end

Every operation returns a typed value (the dataclasses below) or raises VadokError, whose
message is one line and whose kind is VadokError.FAILED, REFUSED (nothing written) or
NOT_LIVE. The command line is `vadok-client` or `python3 -m vadok`."""
from .client import (Client, Exchange, Outcomes, Run, Settings, Status, StatusField, Table, parse_byte_list,
                     parse_outcomes, parse_values)
from .contract import Contract, FileSpec
from .errors import VadokError

__all__ = ["Client", "Contract", "Exchange", "FileSpec", "Outcomes", "Run", "Settings", "Status", "StatusField",
           "Table", "VadokError", "parse_byte_list", "parse_outcomes", "parse_values"]
