// Everything the LiveKit plug-in stand-in offers, in one include.
#pragma once

#include "platform/audio/audio_push_target.h"
#include "platform/livekit/livekit_audio_source.h"
#include "platform/livekit/livekit_audio_stream.h"
#include "platform/livekit/livekit_local_audio_track.h"
#include "platform/livekit/livekit_participant.h"
#include "platform/livekit/livekit_room.h"
#include "platform/livekit/livekit_track.h"
