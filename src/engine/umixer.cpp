#include "engine/umixer.h"

#include "platform/uclock.h"

int32_t MixerPickPort(int32_t BasePort) {
    if (BasePort < 1024) BasePort = FxBusBasePort;
    return BasePort + static_cast<int32_t>(TickMs() % 40);
}
