/*
 * Decodes kernel capability bitmaps into bitsets and decides from such bits whether a device is a
 * touch screen.
 */
#include "inputcaps.h"

#include <sstream>
#include <vector>

namespace znkorvo {

template <size_t N> bool parseKernelBitmap(const std::string& text, std::bitset<N>* bits, int wordBits)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    bits->reset();
    size_t base = 0;
    // Walks from the last word, which holds the lowest bits: with 64-bit words, "1 0" sets bit 64.
    for (auto w = words.rbegin(); w != words.rend(); ++w, base += size_t(wordBits)) {
        // At most 16 digits for 64 bits, all hex, so stoull below can neither overflow nor throw.
        if (w->size() > size_t(wordBits / 4) ||
            w->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        unsigned long long v = std::stoull(*w, nullptr, 16);
        for (int b = 0; b < wordBits && v; ++b, v >>= 1)
            if ((v & 1) && base + size_t(b) < N)
                bits->set(base + size_t(b));
    }
    return !words.empty();
}

// The template's body is only in this file, so another bitset size needs its own line here.
template bool parseKernelBitmap(const std::string&, std::bitset<INPUT_PROP_CNT>*, int);
template bool parseKernelBitmap(const std::string&, std::bitset<ABS_CNT>*, int);
template bool parseKernelBitmap(const std::string&, std::bitset<KEY_CNT>*, int);

bool isTouchScreen(const InputCaps& caps)
{
    // Pen tablets have no multitouch axes; a pen on a single-touch device makes it a tablet.
    if (caps.props.test(INPUT_PROP_DIRECT) && hasMultitouch(caps))
        return true;
    // Without multitouch axes, any pen, finger tool or pointer property rules the device out.
    const bool single = caps.abs.test(ABS_X) && caps.abs.test(ABS_Y) && caps.keys.test(BTN_TOUCH);
    return single && !caps.keys.test(BTN_TOOL_PEN) && !caps.props.test(INPUT_PROP_POINTER) &&
           !caps.keys.test(BTN_TOOL_FINGER) && !hasMultitouch(caps);
}

} // namespace znkorvo
