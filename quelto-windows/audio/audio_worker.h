#pragma once
// The WASAPI audio worker as the platform object and the BLE workers see it. The worker runs
// on its own thread; releasing the last reference stops that thread and joins it.

#include "quelto-model/audio_status.h"

namespace quelto::windows {

class AudioWorker {
 public:
  virtual ~AudioWorker() = default;

  // The worker's published state; never fails.
  virtual model::AudioSnapshot snapshot() const = 0;
};

}  // namespace quelto::windows
