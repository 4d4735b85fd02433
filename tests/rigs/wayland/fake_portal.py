#!/usr/bin/python3
"""A stand-in for the desktop portal on a private session bus.

It owns org.freedesktop.portal.Desktop and answers the RemoteDesktop and
ScreenCast calls the host makes: the four interactive methods through
Request.Response signals sent after the method's reply, OpenPipeWireRemote
with a plain socket connected to $XDG_RUNTIME_DIR/pipewire-0, the "version"
and "AvailableCursorModes" properties. Every call it receives is logged with
its D-Bus signature and its arguments in typed form, for the tests to read.

Tests steer it through org.vorrelin.FakePortal on the same object:
  Configure(s scenario_json)  how to answer from now on (see DEFAULTS)
  Calls() -> s                the log so far, a JSON array
  Reset()                     empties the log
  EmitSignal(s path, s interface, s member, b broadcast)
                              a signal with an empty body, sent to the last
                              caller of CreateSession unless broadcast

Typed values in the scenario and the log are [signature, value] pairs:
["u", 3], ["s", "x"], ["a{sv}", {"k": ["b", true]}], ["(ii)", [["i", 1], ["i", 2]]],
["a(ua{sv})", [["(ua{sv})", [...]]]]. In scenario bodies the text "$session"
stands for the session handle the fake minted, and the value "$node" for the
scenario's "node".

Run it with /usr/bin/python3: Debian's dbus and gi modules live there.
"""

import json
import os
import socket
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

SERVICE = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
CONTROL = "org.vorrelin.FakePortal"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"

# Per interactive method: which handle the method returns ("expected": the
# path the portal documentation promises, "other": a different one), the
# Response signals to send after the reply ("on": "expected", "handle",
# "other" or "unrelated"; "member"; "body": typed values or "default";
# "broadcast"; by default one default Response on the handle), or an
# "error" name to answer the method with instead.
DEFAULTS = {
    "version": ["u", 2],
    "AvailableCursorModes": ["u", 7],
    "node": 0,
    "size": [640, 480],
    "restore_token": "restore-1",
    "pipewire": "socket",  # or "error", or "string" (a reply of the wrong type)
    "CreateSession": {},
    "SelectDevices": {},
    "SelectSources": {},
    "Start": {},
}

state = {"scenario": dict(DEFAULTS), "calls": [], "session": "", "client": ""}


def to_dbus(typed, session):
    sig, value = typed
    if sig.startswith("a{"):
        return dbus.Dictionary({k: to_dbus(v, session) for k, v in value.items()},
                               signature=sig[2:-1])
    if sig.startswith("a"):
        return dbus.Array([to_dbus(v, session) for v in value], signature=sig[1:])
    if sig.startswith("("):
        return dbus.Struct([to_dbus(v, session) for v in value], signature=sig[1:-1])
    if value == "$node":
        value = state["scenario"]["node"]
    elif isinstance(value, str):
        value = value.replace("$session", session)
    basic = {
        "y": dbus.Byte, "b": dbus.Boolean, "n": dbus.Int16, "q": dbus.UInt16,
        "i": dbus.Int32, "u": dbus.UInt32, "x": dbus.Int64, "t": dbus.UInt64,
        "d": dbus.Double, "s": dbus.String, "o": dbus.ObjectPath, "g": dbus.Signature,
    }
    return basic[sig](value)


def signature_of(value):
    if isinstance(value, dbus.Boolean):
        return "b"
    for kind, sig in ((dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
                      (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"),
                      (dbus.UInt64, "t"), (dbus.Double, "d"), (dbus.ObjectPath, "o"),
                      (dbus.Signature, "g"), (dbus.String, "s")):
        if isinstance(value, kind):
            return sig
    if isinstance(value, dbus.types.UnixFd):
        return "h"
    if isinstance(value, dbus.Dictionary):
        return "a{" + (value.signature or "sv") + "}"
    if isinstance(value, dbus.Array):
        return "a" + (value.signature or "v")
    if isinstance(value, dbus.Struct):
        return "(" + "".join(signature_of(v) for v in value) + ")"
    return "?"


def typed(value):
    """A received value in the typed [signature, value] form."""
    sig = signature_of(value)
    if isinstance(value, dbus.Dictionary):
        return [sig, {str(k): typed(v) for k, v in value.items()}]
    if isinstance(value, (dbus.Array, dbus.Struct)):
        return [sig, [typed(v) for v in value]]
    if sig == "b":
        return [sig, bool(value)]
    if sig in ("d",):
        return [sig, float(value)]
    if sig in ("s", "o", "g"):
        return [sig, str(value)]
    if sig == "h":
        return [sig, None]
    return [sig, int(value)]


def sender_part(unique_name):
    name = unique_name[1:] if unique_name.startswith(":") else unique_name
    return name.replace(".", "_")


def reply(bus, call, values=(), signature=""):
    if call.get_no_reply():
        return
    message = dbus.lowlevel.MethodReturnMessage(call)
    if values:
        message.append(*values, signature=signature)
    bus.send_message(message)


def reply_error(bus, call, name, text):
    if call.get_no_reply():
        return
    bus.send_message(dbus.lowlevel.ErrorMessage(call, name, text))


def default_body(method, options, sender):
    scenario = state["scenario"]
    if method == "CreateSession":
        token = str(options.get("session_handle_token", "session"))
        handle = "/org/freedesktop/portal/desktop/session/%s/%s" % (sender_part(sender), token)
        return [["u", 0], ["a{sv}", {"session_handle": ["s", handle]}]]
    if method == "Start":
        width, height = scenario["size"]
        stream = ["(ua{sv})", [["u", scenario["node"]],
                               ["a{sv}", {"size": ["(ii)", [["i", width], ["i", height]]]}]]]
        results = {"devices": ["u", 3], "streams": ["a(ua{sv})", [stream]]}
        if scenario.get("restore_token"):
            results["restore_token"] = ["s", scenario["restore_token"]]
        return [["u", 0], ["a{sv}", results]]
    return [["u", 0], ["a{sv}", {}]]


def interactive(bus, call, method, args):
    """CreateSession, SelectDevices, SelectSources, Start."""
    behaviour = state["scenario"].get(method) or {}
    sender = call.get_sender()
    options = args[-1] if args and isinstance(args[-1], dbus.Dictionary) else {}
    if method == "CreateSession":
        state["client"] = sender
        default = default_body(method, options, sender)
        state["session"] = default[1][1]["session_handle"][1]
    if "error" in behaviour:
        reply_error(bus, call, behaviour["error"], "refused by the scenario")
        return
    token = str(options.get("handle_token", ""))
    expected = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender_part(sender), token)
    other = "/org/freedesktop/portal/desktop/request/%s/other" % sender_part(sender)
    handle = other if behaviour.get("handle") == "other" else expected
    reply(bus, call, [dbus.ObjectPath(handle)], "o")

    responses = behaviour.get("responses", [{}])
    paths = {"expected": expected, "handle": handle, "other": other,
             "unrelated": "/org/freedesktop/portal/desktop/request/%s/unrelated" % sender_part(sender)}

    def emit():
        for response in responses:
            body = response.get("body", "default")
            if body == "default":
                body = default_body(method, options, sender)
            signal = dbus.lowlevel.SignalMessage(paths[response.get("on", "handle")],
                                                 response.get("interface", REQUEST),
                                                 response.get("member", "Response"))
            if not response.get("broadcast"):
                signal.set_destination(sender)
            if body:
                signal.append(*[to_dbus(v, state["session"]) for v in body],
                              signature="".join(v[0] for v in body))
            bus.send_message(signal)
        return False

    GLib.timeout_add(behaviour.get("delay_ms", 0), emit)


def get_property(bus, call, args):
    interface, name = str(args[0]), str(args[1])
    known = {(REMOTE_DESKTOP, "version"), (SCREEN_CAST, "AvailableCursorModes")}
    value = state["scenario"].get(name) if (interface, name) in known else None
    if value is None:
        reply_error(bus, call, "org.freedesktop.DBus.Error.UnknownProperty", name)
        return
    message = dbus.lowlevel.MethodReturnMessage(call)
    message.append(to_dbus(value, state["session"]), signature="v")
    bus.send_message(message)


def open_pipewire_remote(bus, call):
    mode = state["scenario"]["pipewire"]
    if mode == "error":
        reply_error(bus, call, "org.freedesktop.DBus.Error.Failed", "no PipeWire for you")
        return
    if mode == "string":
        reply(bus, call, ["not a descriptor"], "s")
        return
    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    remote.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
    reply(bus, call, [dbus.types.UnixFd(remote.fileno())], "h")
    remote.close()


def control(bus, call, member, args):
    if member == "Configure":
        scenario = dict(DEFAULTS)
        scenario.update(json.loads(str(args[0])))
        state["scenario"] = scenario
        reply(bus, call)
    elif member == "Calls":
        reply(bus, call, [json.dumps(state["calls"])], "s")
    elif member == "Reset":
        state["calls"] = []
        reply(bus, call)
    elif member == "EmitSignal":
        path, interface, member_name, broadcast = str(args[0]), str(args[1]), str(args[2]), bool(args[3])
        signal = dbus.lowlevel.SignalMessage(path, interface, member_name)
        if not broadcast and state["client"]:
            signal.set_destination(state["client"])
        bus.send_message(signal)
        reply(bus, call)
    else:
        reply_error(bus, call, "org.freedesktop.DBus.Error.UnknownMethod", member)


def on_message(bus, message):
    if not isinstance(message, dbus.lowlevel.MethodCallMessage):
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    interface = message.get_interface() or ""
    member = message.get_member() or ""
    args = message.get_args_list()
    if interface == CONTROL:
        control(bus, message, member, args)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    if interface.startswith("org.freedesktop.DBus.") and interface != "org.freedesktop.DBus.Properties":
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    state["calls"].append({
        "interface": interface,
        "member": member,
        "path": message.get_path(),
        "signature": message.get_signature() or "",
        "no_reply": bool(message.get_no_reply()),
        "args": [typed(a) for a in args],
    })
    if interface in (REMOTE_DESKTOP, SCREEN_CAST) and member in (
            "CreateSession", "SelectDevices", "SelectSources", "Start"):
        interactive(bus, message, member, args)
    elif interface == "org.freedesktop.DBus.Properties" and member == "Get":
        get_property(bus, message, args)
    elif interface == SCREEN_CAST and member == "OpenPipeWireRemote":
        open_pipewire_remote(bus, message)
    else:
        # Request.Close, Session.Close and the input calls: an empty reply
        # when one is wanted.
        reply(bus, message)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    bus.add_message_filter(on_message)
    if bus.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("name taken", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
