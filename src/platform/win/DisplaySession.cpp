// Windows has one platform, which Qt picks by itself.
#include "../DisplaySession.h"

std::string sessionDisplayPlatforms()
{
    return {};
}
