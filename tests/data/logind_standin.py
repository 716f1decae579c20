"""A stand-in for systemd-logind's Inhibit, for the keep-awake tests.

Usage: logind_standin.py BUS_ADDRESS LOG_FILE

Owns org.freedesktop.login1 on the bus at BUS_ADDRESS and answers
org.freedesktop.login1.Manager.Inhibit(what, who, why, mode) with the write end of a
new pipe, as logind answers with the descriptor of its lock. Appends to LOG_FILE, one
line each: "ready" once the name is owned, "inhibit N what|who|why|mode" for each call
and "released N" once every copy of lock N's descriptor is closed.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def log(line):
    with open(sys.argv[2], "a") as f:
        f.write(line + "\n")


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.count = 0

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        self.count += 1
        n = self.count
        r, w = os.pipe()
        log("inhibit %d %s|%s|%s|%s" % (n, what, who, why, mode))

        def closed(fd, cond):
            log("released %d" % n)
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, closed)
        fd = dbus.types.UnixFd(w)  # holds a copy of its own
        os.close(w)
        return fd


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus)
    log("ready")
    GLib.MainLoop().run()
    del name, manager


main()
