/* Drops one file onto the middle of a named X11 window, as a file manager would: the source side
 * of the XDND protocol (enter, position, drop) with the file offered as text/uri-list.
 *
 *     xdnd_drop <window name> <absolute file path>
 *
 * Exits 0 once the target has finished the drop, 1 on any failure or after 20 s. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

// Opened by main before any helper runs; the window search and the message sender all work on this
// one connection.
static Display* display;
static Atom xdndAware, xdndEnter, xdndPosition, xdndStatus, xdndDrop, xdndFinished, xdndSelection,
    xdndActionCopy, uriList;

// WM_NAME as raw bytes: the program sets it as UTF8_STRING, which XFetchName does not read.
static int hasName(Window window, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = NULL;
    // AnyPropertyType accepts the title whatever its encoding. The length argument counts 32-bit
    // units, so at most 4096 bytes of the title are read.
    if (XGetWindowProperty(display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                           &left, &data) != Success ||
        data == NULL)
        return 0;
    // The length is compared before the bytes, so memcmp stays inside the returned data and a
    // title that merely begins with the name does not match.
    const int same = format == 8 && items == strlen(name) && memcmp(data, name, items) == 0;
    XFree(data);
    return same;
}

// Depth-first search that tests a window before its children. A match needs both the title and an
// XdndAware property, so a window with the right title but no drop support is passed over and its
// children are still searched. Returns None when nothing fits.
static Window findNamed(Window window, const char* name)
{
    if (hasName(window, name))
    {
        int count = 0;
        Atom* properties = XListProperties(display, window, &count);
        int aware = 0;
        for (int i = 0; i < count; ++i)
            aware |= properties[i] == xdndAware;
        if (properties != NULL)
            XFree(properties);
        if (aware)
            return window;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = None;
    if (XQueryTree(display, window, &root, &parent, &children, &count))
    {
        // Stops at the first hit, so of several matching windows the first one in XQueryTree's
        // order is used.
        for (unsigned int i = 0; i < count && found == None; ++i)
            found = findNamed(children[i], name);
        if (children != NULL)
            XFree(children);
    }
    return found;
}

// XDND puts the source window in the first data slot of the messages it sends; l1 to l4 fill the
// other four, and their meaning depends on the message type.
static void sendMessage(Window target, Atom type, long l1, long l2, long l3, long l4, Window source)
{
    XEvent event;
    memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)source;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    // With an empty event mask the server delivers the event to the client that created the target
    // window.
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}

static double now(void)
{
    // The monotonic clock keeps the timeouts right even if the system time is changed during the
    // run.
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc != 3 || argv[2][0] != '/')
    {
        fprintf(stderr, "usage: xdnd_drop <window name> <absolute file path>\n");
        return 1;
    }
    display = XOpenDisplay(NULL);
    if (display == NULL)
    {
        fprintf(stderr, "no display\n");
        return 1;
    }
    // False creates an atom that does not exist yet. The atoms must be ready before findNamed,
    // which compares properties with xdndAware.
    xdndAware = XInternAtom(display, "XdndAware", False);
    xdndEnter = XInternAtom(display, "XdndEnter", False);
    xdndPosition = XInternAtom(display, "XdndPosition", False);
    xdndStatus = XInternAtom(display, "XdndStatus", False);
    xdndDrop = XInternAtom(display, "XdndDrop", False);
    xdndFinished = XInternAtom(display, "XdndFinished", False);
    xdndSelection = XInternAtom(display, "XdndSelection", False);
    xdndActionCopy = XInternAtom(display, "XdndActionCopy", False);
    uriList = XInternAtom(display, "text/uri-list", False);

    const Window root = DefaultRootWindow(display);
    const Window target = findNamed(root, argv[1]);
    if (target == None)
    {
        fprintf(stderr, "no drop-aware window named %s\n", argv[1]);
        return 1;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display, target, &attributes);
    int x = 0, y = 0;
    Window child;
    // XdndPosition carries root coordinates, so the window's centre is translated: for an 800 by
    // 600 window, the point 400, 300 inside it.
    XTranslateCoordinates(display, target, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);

    // Never mapped; it exists to own the selection and to receive the target's replies.
    const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    // Ownership comes before the enter message, because the target may ask for the data as soon as
    // it knows the offered type.
    XSetSelectionOwner(display, xdndSelection, source, CurrentTime);

    char uri[8192];
    snprintf(uri, sizeof(uri), "file://%s\r\n", argv[2]);

    // The protocol version, 3, sits in the top byte. Bit 0 stays clear, which says that the three
    // type slots hold the whole list.
    sendMessage(target, xdndEnter, 3L << 24, (long)uriList, None, None, source);
    // The point is packed with x in the upper 16 bits: 500, 300 becomes 500 * 65536 + 300 =
    // 32768300.
    sendMessage(target, xdndPosition, 0, ((long)x << 16) | (long)y, CurrentTime, (long)xdndActionCopy, source);

    int accepted = 0, served = 0, dropped = 0;
    double dropAt = 0.0;
    const double end = now() + 20.0;
    const int fd = ConnectionNumber(display);
    while (now() < end)
    {
        // The drop waits until the target has both accepted the position and fetched the data,
        // plus a pause of 0.2 s after the first fetch.
        if (accepted && served && !dropped && now() >= dropAt)
        {
            sendMessage(target, xdndDrop, 0, CurrentTime, 0, 0, source);
            dropped = 1;
        }
        if (XPending(display) == 0)
        {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            // Waits at most 20 ms, so that dropAt and the overall deadline are checked again even
            // when no event arrives.
            struct timeval wait = {0, 20000};
            select(fd + 1, &readable, NULL, NULL, &wait);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest)
        {
            const XSelectionRequestEvent* request = &event.xselectionrequest;
            XEvent reply;
            memset(&reply, 0, sizeof(reply));
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display;
            reply.xselection.requestor = request->requestor;
            reply.xselection.selection = request->selection;
            reply.xselection.target = request->target;
            reply.xselection.time = request->time;
            // None tells the requestor that the conversion was refused; it stays so for any type
            // but the URI list.
            reply.xselection.property = None;
            if (request->target == uriList && request->property != None)
            {
                XChangeProperty(display, request->requestor, request->property, uriList, 8, PropModeReplace,
                                (const unsigned char*)uri, (int)strlen(uri));
                reply.xselection.property = request->property;
                // Repeated requests are answered too, but only the first one sets the drop time.
                if (!served)
                    dropAt = now() + 0.2;
                served = 1;
            }
            XSendEvent(display, request->requestor, False, NoEventMask, &reply);
            XFlush(display);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndStatus)
        {
            // Bit 0 of the status says that the target would take the drop. A later refusal does
            // not clear accepted.
            if ((event.xclient.data.l[1] & 1) != 0)
                accepted = 1;
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndFinished)
        {
            XCloseDisplay(display);
            // A finish that arrives before the drop was sent counts as a failure.
            return dropped ? 0 : 1;
        }
    }
    fprintf(stderr, "the drop did not finish (accepted %d, data sent %d, dropped %d)\n", accepted, served, dropped);
    XCloseDisplay(display);
    return 1;
}
