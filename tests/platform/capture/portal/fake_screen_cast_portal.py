#!/usr/bin/python3
"""A screen-cast portal of the test's own on the session bus: answers
CreateSession, SelectSources and Start as told, and writes each call's
options to the log, one line per call ("Method key=value ...").

Usage: fake_screen_cast_portal.py LOG --start-response N --source-types N
       --cursor-modes N --stream-type N

A negative start response leaves Start open (a dialog the user has not
answered yet) until the file LOG.answer exists, then answers no.
"""
import argparse
import os

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.portal.ScreenCast"
PATH = "/org/freedesktop/portal/desktop"


class Request(dbus.service.Object):
    def __init__(self, bus, path, log):
        super().__init__(bus, path)
        self.log = log

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        self.log("Request.Close", {})
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path, log):
        super().__init__(bus, path)
        self.log = log

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.log("Session.Close", {})
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.requests = []
        self.sessions = []

    def log(self, method, options):
        with open(self.args.log, "a") as f:
            f.write(method + " " + " ".join("%s=%s" % (k, options[k]) for k in sorted(options)) + "\n")

    def answer(self, sender, options, response, results):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["handle_token"])
        request = Request(self.bus, path, self.log)
        self.requests.append(request)
        if response < 0:  # the user answers no once LOG.answer exists
            def answer_when_told():
                if not os.path.exists(self.args.log + ".answer"):
                    return True
                self.log("Start.answered", {})
                request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
                return False
            GLib.timeout_add(20, answer_when_told)
            return dbus.ObjectPath(path)
        GLib.idle_add(lambda: request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv")) and False)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(self.args.source_types),
                "AvailableCursorModes": dbus.UInt32(self.args.cursor_modes)}

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.log("CreateSession", options)
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        self.sessions.append(Session(self.bus, session, self.log))
        return self.answer(sender, options, 0, {"session_handle": dbus.String(session)})

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.log("SelectSources", options)
        return self.answer(sender, options, 0, {})

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.log("Start", options)
        stream = dbus.Struct((dbus.UInt32(42), dbus.Dictionary(
            {"source_type": dbus.UInt32(self.args.stream_type), "size": dbus.Struct((1280, 720), signature="ii")},
            signature="sv")), signature="ua{sv}")
        results = {"streams": dbus.Array([stream], signature="(ua{sv})"), "restore_token": dbus.String("fake-token")}
        return self.answer(sender, options, self.args.start_response, results if self.args.start_response == 0 else {})

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        self.log("OpenPipeWireRemote", options)
        return dbus.types.UnixFd(open("/dev/null"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--start-response", type=int, default=0)
    ap.add_argument("--source-types", type=int, default=3)
    ap.add_argument("--cursor-modes", type=int, default=7)
    ap.add_argument("--stream-type", type=int, default=1)
    args = ap.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    with open(args.log, "a") as f:
        f.write("READY\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
