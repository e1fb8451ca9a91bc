"""A SOME/IP request and its response over UDP, from a JSON service description.

The example writes a JSON description of a small service "Climate" (a method
`set_target` with an enumeration and a structure, and an event `reading`),
opens a server channel listening on 127.0.0.1 and a client channel sending to
it, both with the `someip` codec, and shows:

- the client sending a request named "Climate.set_target" with its input
  arguments; the server receiving it decoded, with the SOME/IP header fields
  (service, method, client and session identifiers, message type, ...) first;
- the server answering with message_type "RESPONSE" and the same client and
  session identifiers; a listening UDP channel sends to whoever spoke last;
- the server sending an event, which the client decodes by its event id.
"""

import json
import os
import socket
import tempfile

import morvek

SERVICE = {
    "datatypes": {
        "Zone": {"type": "Enumeration",
                 "items": [{"name": "DRIVER", "value": 0}, {"name": "PASSENGER", "value": 1},
                           {"name": "REAR", "value": 2}],
                 "deployment": {"network.someip": {"car": {"EnumBackingType": "UInt8"}}}},
        "Target": {"type": "Struct", "items": [
            {"name": "celsius", "datatype": "Float"},
            {"name": "fan", "datatype": "UInt8"}]},
    },
    "interfaces": {
        "Climate": {
            "version": {"major": 1, "minor": 0},
            "deployment": {"network.someip": {"car": {"SomeIpServiceID": 0x4321}}},
            "methods": {
                "set_target": {
                    "deployment": {"network.someip": {"car": {"SomeIpMethodID": 1}}},
                    "inputs": [{"name": "zone", "datatype": "Zone"}, {"name": "target", "datatype": "Target"}],
                    "outputs": [{"name": "accepted", "datatype": "Boolean"},
                                {"name": "note", "datatype": "String"}]},
            },
            "broadcasts": {
                "reading": {
                    "deployment": {"network.someip": {"car": {"SomeIpEventID": 0x8001}}},
                    "outputs": [{"name": "cabin", "datatype": "Float", "array_size": [0, 8]}]},
            },
        }
    },
}

HEADER = ("service_id", "method_id", "length", "client_id", "session_id", "protocol_version",
          "interface_version", "message_type", "return_code")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def show(who, message):
    header = {k: message.fields[k] for k in HEADER if k in message.fields}
    args = {k: v for k, v in message.fields.items() if k not in HEADER}
    print(f"{who} received {message.name}")
    print(f"    header: service 0x{header['service_id']:04X}, method 0x{header['method_id']:04X}, "
          f"client 0x{header['client_id']:04X}, session {header['session_id']}, {header['message_type']}")
    print(f"    arguments: {args}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "climate.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(SERVICE, f)
        codec = f"someip:{path}"
        port = free_udp_port()

        with morvek.open(f"udp://127.0.0.1:{port}?listen", codec) as server, \
                morvek.open(f"udp://127.0.0.1:{port}", codec, client_id=0x0042) as client:
            # The request: arguments by name; the header fields the message does
            # not give take their defaults (client_id from the option).
            client.send("Climate.set_target", {"session_id": 1, "zone": "PASSENGER",
                                               "target": {"celsius": 21.5, "fan": 3}})
            request = server.recv(timeout=2.0)
            show("server", request)

            # The response: same method, message type RESPONSE, and the request's
            # client and session identifiers so that the client can match it.
            server.send("Climate.set_target", {
                "message_type": "RESPONSE",
                "client_id": request.fields["client_id"],
                "session_id": request.fields["session_id"],
                "accepted": True,
                "note": f"{request.fields['zone'].lower()} set to {request.fields['target']['celsius']} C",
            })
            response = client.recv(timeout=2.0)
            show("client", response)

            # An event (a notification) from the server.
            server.send("Climate.reading", {"cabin": [20.5, 21.0, 22.25]})
            event = client.recv(timeout=2.0)
            show("client", event)
            print(f"    the bytes on the wire: {len(event.data)} ({event.data[:16].hex(' ')} | "
                  f"{event.data[16:].hex(' ')})")


if __name__ == "__main__":
    main()
