#!/usr/bin/env python3
"""A program's top-level windows on an X display (DISPLAY), through libX11.

  x11_windows.py count CLASS   prints how many viewable windows of that
                               WM_CLASS name stand on the display
  x11_windows.py close CLASS   asks each of them to close, as a window
                               manager's close button does (WM_DELETE_WINDOW)
  x11_windows.py titles CLASS  prints the title of each, one a line

KiCad treats that request like File > Exit: it saves its settings and ends.
"""
import ctypes
import ctypes.util
import sys


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


class XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]


class XWindowAttributes(ctypes.Structure):
    # Only map_state is read; the rest of the structure is room for Xlib.
    _fields_ = [("ints", ctypes.c_int * 6), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("rest", ctypes.c_long * 8)]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("count", "close", "titles"):
        sys.exit("usage: x11_windows.py count|close|titles CLASS")
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XInternAtom.restype = ctypes.c_ulong
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    display = ctypes.c_void_p(display)
    root = ctypes.c_ulong(x.XDefaultRootWindow(display))
    parent, root_back, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(display, root, ctypes.byref(root_back), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n))
    wanted = sys.argv[2].encode()
    found = []
    for i in range(n.value):
        window = ctypes.c_ulong(children[i])
        hint, attrs = XClassHint(), XWindowAttributes()
        if not x.XGetClassHint(display, window, ctypes.byref(hint)) or hint.res_name != wanted:
            continue
        if x.XGetWindowAttributes(display, window, ctypes.byref(attrs)) and attrs.map_state == 2:  # IsViewable
            found.append(window)
    if sys.argv[1] == "count":
        print(len(found))
        return
    if sys.argv[1] == "titles":
        for window in found:
            name = ctypes.c_char_p()
            if x.XFetchName(display, window, ctypes.byref(name)) and name.value:
                print(name.value.decode("utf-8", "replace"))
        return
    protocols = ctypes.c_ulong(x.XInternAtom(display, b"WM_PROTOCOLS", 0))
    delete = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    for window in found:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window.value
        event.xclient.message_type = protocols.value
        event.xclient.format = 32
        event.xclient.data[0] = delete
        x.XSendEvent(display, window, 0, ctypes.c_long(0), ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)
    print(len(found))


if __name__ == "__main__":
    main()
