// A minimal XDND drag source for tests under a virtual display: drops one file on a window at
// a root-window position, the way a file manager does, and waits for the target to finish.
// Usage: xdnd_drop_source <target window id> <root x> <root y> <file path>
// Exit status 0 when the target accepted and finished the drop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

namespace
{
// Wall-clock time with the microseconds as the fraction: tv_sec 5 and tv_usec 250000 give 5.25.
// main compares it with a deadline taken from this same function.
double seconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + 1e-6 * double(tv.tv_usec);
}

// XDND speaks in client messages of format 32, which Xlib passes as five longs whatever the width
// of long. With no event mask and no propagation the server hands the event to the client that
// created the target window. The flush matters because main may sleep next, and the message would
// otherwise stay in Xlib's output buffer.
void sendClientMessage(Display* display, Window target, Atom type, long l0, long l1, long l2, long l3,
                       long l4)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: %s <window id> <root x> <root y> <file>\n", argv[0]);
        return 2;
    }
    // Base 0 lets the id be written in decimal or, with an 0x prefix, in hexadecimal.
    const Window target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    const long x = std::atol(argv[2]);
    const long y = std::atol(argv[3]);
    const std::string uriList = std::string("file://") + argv[4] + "\r\n";

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    const Atom xdndAware = XInternAtom(display, "XdndAware", False);
    const Atom xdndSelection = XInternAtom(display, "XdndSelection", False);
    const Atom xdndEnter = XInternAtom(display, "XdndEnter", False);
    const Atom xdndPosition = XInternAtom(display, "XdndPosition", False);
    const Atom xdndStatus = XInternAtom(display, "XdndStatus", False);
    const Atom xdndDrop = XInternAtom(display, "XdndDrop", False);
    const Atom xdndFinished = XInternAtom(display, "XdndFinished", False);
    const Atom xdndActionCopy = XInternAtom(display, "XdndActionCopy", False);
    const Atom uriListType = XInternAtom(display, "text/uri-list", False);

    // The target must announce XDND.
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0, bytesLeft = 0;
    unsigned char* data = nullptr;
    // A length of 1 reads one 32-bit item, the protocol version. A window without the property
    // still returns Success, with no items, so the count has to be tested too.
    if (XGetWindowProperty(display, target, xdndAware, 0, 1, False, AnyPropertyType, &actualType,
                           &actualFormat, &items, &bytesLeft, &data) != Success ||
        items == 0)
    {
        std::fprintf(stderr, "window 0x%lx is not XDND-aware\n", target);
        return 1;
    }
    // Format 32 data comes back as an array of long, hence the cast. The lower version wins: a
    // target announcing 4 is spoken to in 4, one announcing 6 in 5.
    const long version = std::min(5L, static_cast<long>(*reinterpret_cast<unsigned long*>(data)));
    XFree(data);

    // This window is not mapped. It exists to own the selection and to be the address the target
    // sends its status and finished messages to.
    const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Ownership comes before the enter message, since a target may ask for the data as soon as it
    // hears of the drag.
    XSetSelectionOwner(display, xdndSelection, source, CurrentTime);
    XFlush(display);

    // The version sits in the top byte, so 5 is sent as 0x05000000. The clear lowest bit says that
    // the types are listed in the last three values; here there is one type and two empty places.
    sendClientMessage(display, target, xdndEnter, long(source), version << 24, long(uriListType), None, None);
    // Root coordinates share one value, x in the high 16 bits and y in the low: 300, 200 is sent
    // as 0x012C00C8.
    sendClientMessage(display, target, xdndPosition, long(source), 0, (x << 16) | y, CurrentTime,
                      long(xdndActionCopy));

    enum class Phase
    {
        positioning,
        dropping
    };
    Phase phase = Phase::positioning;
    bool accepted = false;
    int positionsSent = 1;
    const double deadline = seconds() + 10.0;
    while (seconds() < deadline)
    {
        // XNextEvent blocks on an empty queue and would outlast the deadline, so the loop polls in
        // 10 ms steps.
        if (XPending(display) == 0)
        {
            struct timespec pause
            {
                0, 10'000'000
            };
            nanosleep(&pause, nullptr);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest)
        {
            // The target asks for the dragged data: hand it the URI list.
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            // A property of None tells the requestor that the conversion was refused. It stays so
            // unless the URI list is what was asked for.
            reply.xselection.property = None;
            if (request.target == uriListType && request.property != None)
            {
                // The data must be on the requestor's window before the notification goes out. It
                // is sent as bytes, without a terminating null.
                XChangeProperty(display, request.requestor, request.property, uriListType, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uriList.data()), int(uriList.size()));
                reply.xselection.property = request.property;
            }
            XSendEvent(display, request.requestor, False, NoEventMask, &reply);
            XFlush(display);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndStatus)
        {
            // Bit 0 is the target's word on whether it would take a drop here. The latest status
            // counts.
            accepted = (event.xclient.data.l[1] & 1) != 0;
            // With a willing target, the first status finds one position sent and triggers the
            // second; the next status finds two and triggers the drop. A refusing target is sent a
            // further position for each status until the deadline. Once dropping, a status changes
            // nothing but the accepted flag.
            if (phase == Phase::positioning && accepted && positionsSent >= 2)
            {
                phase = Phase::dropping;
                sendClientMessage(display, target, xdndDrop, long(source), 0, CurrentTime, 0, 0);
            }
            else if (phase == Phase::positioning)
            {
                // A second position, as a moving pointer gives, lets the target see the files.
                ++positionsSent;
                sendClientMessage(display, target, xdndPosition, long(source), 0, (x << 16) | y, CurrentTime,
                                  long(xdndActionCopy));
            }
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndFinished)
        {
            std::printf("drop finished\n");
            XCloseDisplay(display);
            return 0;
        }
    }
    std::fprintf(stderr, "the drop did not finish (accepted: %d)\n", accepted ? 1 : 0);
    XCloseDisplay(display);
    return 1;
}
