// The two documents the settings_saver helper alternates between; big enough that a
// write takes more than one system call.
#pragma once

#include <string>

#include "settings/settings.h"

namespace settings_saver {

inline settings::Settings document(int which) {
  settings::Settings s;
  if (which == 0) {
    s.port = 1111;
    s.config_dir = std::string(70000, 'a');
  } else {
    s.port = 2222;
    s.config_dir = std::string(150000, 'b');
    s.backend = settings::Backend::VantorBeta;
    s.open_on_start = false;
  }
  return s;
}

}  // namespace settings_saver
