/*
 * Copies rectangles of the X root window, once into a juce::Image or again and again into an
 * XImage that the reader owns. A repeated read tries a shared memory segment first, which
 * prepareShared sets up for the wanted size, and otherwise asks for a fresh copy with XGetImage.
 * release undoes both kinds, on a change of size as well as at the end.
 */
#include "tools/qvl-host/ScreenReader.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace qvlhost {

unsigned long pixelAt(const XImage* image, int x, int y)
{
    // Worked out once: the number 1 has its set byte first in memory only on a little-endian
    // machine.
    static const int machineOrder = [] {
        const std::uint16_t one = 1;
        return *reinterpret_cast<const std::uint8_t*>(&one) == 1 ? LSBFirst : MSBFirst;
    }();
    if (image->bits_per_pixel == 32 && image->format == ZPixmap && image->byte_order == machineOrder) {
        std::uint32_t p;
        // Rows lie bytes_per_line apart, which may be more than width * 4. memcpy reads the pixel
        // without asking for an aligned address.
        std::memcpy(&p, image->data + std::ptrdiff_t(y) * image->bytes_per_line + std::ptrdiff_t(x) * 4, sizeof p);
        return p;
    }
    return XGetPixel(const_cast<XImage*>(image), x, y);
}

juce::Image grabScreen(Display* display, juce::Rectangle<int> area)
{
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(), (unsigned)area.getWidth(),
                              (unsigned)area.getHeight(), AllPlanes, ZPixmap);
    if (image == nullptr)
        throw std::runtime_error("cannot read the screen");
    juce::Image out(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData bits(out, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x) {
            const unsigned long p = pixelAt(image, x, y);
            // The shifts expect 8 bits a colour laid out as 0xRRGGBB: 0x123456 gives 0x12, 0x34
            // and 0x56.
            bits.setPixelColour(x, y,
                                juce::Colour((juce::uint8)((p & image->red_mask) >> 16),
                                             (juce::uint8)((p & image->green_mask) >> 8),
                                             (juce::uint8)(p & image->blue_mask)));
        }
    XDestroyImage(image);
    return out;
}

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    // Equal bounds first, so that each x, y below lies inside both pictures. The match is exact,
    // with no tolerance.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

XImage* ScreenReader::read(juce::Rectangle<int> area)
{
    if (useShared && prepareShared(area.getWidth(), area.getHeight()) &&
        XShmGetImage(display, DefaultRootWindow(display), shared, area.getX(), area.getY(), AllPlanes))
        return shared;
    // The previous copy goes before the new one is made, so a caller must not keep its pointer
    // across reads. The result is null when XGetImage fails.
    if (copied != nullptr)
        XDestroyImage(copied);
    copied = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(), (unsigned)area.getWidth(),
                       (unsigned)area.getHeight(), AllPlanes, ZPixmap);
    return copied;
}

int ScreenReader::noteError(Display*, XErrorEvent*)
{
    // Xlib hands a handler no user data, hence the static flag.
    attachFailed = true;
    return 0;
}

bool ScreenReader::prepareShared(int width, int height)
{
    if (shared != nullptr && shared->width == width && shared->height == height)
        return true;
    release();
    const int screen = DefaultScreen(display);
    if (XShmQueryExtension(display))
        shared = XShmCreateImage(display, DefaultVisual(display, screen), (unsigned)DefaultDepth(display, screen),
                                 ZPixmap, nullptr, &segment, (unsigned)width, (unsigned)height);
    if (shared != nullptr) {
        segment.shmid = shmget(IPC_PRIVATE, size_t(shared->bytes_per_line) * size_t(shared->height), IPC_CREAT | 0600);
        segment.shmaddr =
            segment.shmid < 0 ? reinterpret_cast<char*>(-1) : static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
            shared->data = segment.shmaddr;
            segment.readOnly = False;
            attachFailed = false;
            const auto previous = XSetErrorHandler(noteError);
            // XShmAttach only queues the request. XSync waits until the server has handled it, so
            // a refusal reaches noteError while that is still installed; Xlib's default handler
            // would end the program.
            attached = XShmAttach(display, &segment) && (XSync(display, False), !attachFailed);
            XSetErrorHandler(previous);
        }
        if (segment.shmid >= 0)
            shmctl(segment.shmid, IPC_RMID, nullptr); // gone once both sides let go
    }
    // release above cleared attached, so it is true here only if this attempt succeeded.
    if (!attached) {
        release();
        useShared = false;
    }
    return attached;
}

void ScreenReader::release()
{
    if (attached)
        XShmDetach(display, &segment);
    attached = false;
    if (shared != nullptr) {
        // Null when shmget or shmat failed: then there is no mapping to detach.
        if (shared->data != nullptr)
            shmdt(shared->data);
        shared->data = nullptr;
        XDestroyImage(shared);
    }
    shared = nullptr;
    if (copied != nullptr)
        XDestroyImage(copied);
    copied = nullptr;
}

} // namespace qvlhost
