// The effects bus: raw PCM that the program feeds into the player's encoder
// over TCP on 127.0.0.1, mixed into the music without restarting the encoder.
#pragma once

#include <cstdint>

// First port of the range the effects bus listens on.
constexpr int32_t FxBusBasePort = 18771;

// A port for the effects bus: BasePort (FxBusBasePort when below 1024) plus
// the millisecond tick counter modulo 40, so that a new bus rarely meets the
// previous one's port still in use.
int32_t MixerPickPort(int32_t BasePort);
