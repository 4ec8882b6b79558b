"""An independent SLCAN host for cross-checks: python-can's slcan interface.

    pycan_peer.py send <port> <frames.json>   sends each frame, then closes
    pycan_peer.py recv <port> <count>         prints each received frame as one JSON line

A frame is {"id": int, "ext": bool, "remote": bool, "dlc": int, "data": [int, ...]}.
"""
import json
import sys

import can


def main() -> int:
    mode, port, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    bus = can.Bus(interface="slcan", channel=port, ttyBaudrate=115200, bitrate=500000, sleep_after_open=0)
    try:
        if mode == "send":
            with open(arg, encoding="utf-8") as f:
                frames = json.load(f)
            for fr in frames:
                bus.send(can.Message(arbitration_id=fr["id"], is_extended_id=fr["ext"],
                                     is_remote_frame=fr["remote"], dlc=fr["dlc"], data=fr["data"]))
        else:
            print("ready", flush=True)
            got = 0
            while got < int(arg):
                msg = bus.recv(timeout=5.0)
                if msg is None:
                    break
                print(json.dumps({"id": msg.arbitration_id, "ext": msg.is_extended_id,
                                  "remote": msg.is_remote_frame, "dlc": msg.dlc,
                                  "data": list(msg.data)}), flush=True)
                got += 1
    finally:
        bus.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
