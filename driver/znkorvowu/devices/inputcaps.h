// What kind of input device a node is, from its capability bits. The same rule runs on the bits the kernel
// publishes through udev (readable without opening the node, so keyboards and mice are never opened) and,
// once the node is open, on the bits libevdev reads from it.
#ifndef ZNKORVO_INPUTCAPS_H
#define ZNKORVO_INPUTCAPS_H

#include <bitset>
#include <linux/input.h>
#include <string>

namespace znkorvo {

struct InputCaps
{
    std::bitset<INPUT_PROP_CNT> props;
    std::bitset<ABS_CNT> abs;
    std::bitset<KEY_CNT> keys;
};

// Parses a kernel bitmap as udev shows it (the PROP, ABS and KEY properties of an input device): hex words of
// wordBits bits, most significant word first, separated by spaces. Bits beyond N are dropped; false on text
// that is not such a bitmap.
template <size_t N> bool parseKernelBitmap(const std::string& text, std::bitset<N>* bits, int wordBits = 64);

// A touch screen: direct touch with multitouch positions, or single-touch positions with BTN_TOUCH that is
// neither a touchpad (pointer, finger tool) nor a pen. Touchpads, pen tablets, mice and keyboards are not.
bool isTouchScreen(const InputCaps& caps);

// Multitouch positions (ABS_MT_POSITION_X/Y).
inline bool hasMultitouch(const InputCaps& caps)
{
    return caps.abs.test(ABS_MT_POSITION_X) && caps.abs.test(ABS_MT_POSITION_Y);
}

} // namespace znkorvo

#endif
