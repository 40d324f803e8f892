#!/usr/bin/python3
"""Puts mutter's pointer at X Y on its monitor CONNECTOR (Meta-0 when not
given) and keeps it there until terminated: a virtual pointer of
org.gnome.Mutter.RemoteDesktop (a headless compositor has no other). Absolute motion needs a screen-cast
stream of the monitor, made in the same remote-desktop session.

Usage: virtual_pointer.py X Y [CONNECTOR]
"""
import signal
import sys
import time

import dbus

RD = "org.gnome.Mutter.RemoteDesktop"
SC = "org.gnome.Mutter.ScreenCast"


def main():
    x, y = float(sys.argv[1]), float(sys.argv[2])
    connector = sys.argv[3] if len(sys.argv) > 3 else "Meta-0"
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    bus = dbus.SessionBus()
    rd = dbus.Interface(bus.get_object(RD, "/org/gnome/Mutter/RemoteDesktop"), RD)
    rd_obj = bus.get_object(RD, rd.CreateSession())
    rd_session = dbus.Interface(rd_obj, RD + ".Session")
    session_id = dbus.Interface(rd_obj, "org.freedesktop.DBus.Properties").Get(RD + ".Session", "SessionId")
    sc = dbus.Interface(bus.get_object(SC, "/org/gnome/Mutter/ScreenCast"), SC)
    sc_path = sc.CreateSession(dbus.Dictionary({"remote-desktop-session-id": session_id}, signature="sv"))
    sc_session = dbus.Interface(bus.get_object(SC, sc_path), SC + ".Session")
    stream = sc_session.RecordMonitor(connector, dbus.Dictionary({}, signature="sv"))
    rd_session.Start()
    print("POINTER at %g,%g" % (x, y), flush=True)
    # A small wiggle each time, so the compositor sends the place again.
    step = 0
    while running[0]:
        rd_session.NotifyPointerMotionAbsolute(stream, x + (step % 2), y)
        step += 1
        time.sleep(0.1)
    rd_session.Stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
