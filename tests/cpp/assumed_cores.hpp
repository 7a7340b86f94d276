// Tests of the helper threads and pairs count idle cores: they plan with a core count of their
// choosing, whatever the machine they run on has.
#pragma once

#include "vornake/batch.hpp"

namespace vornake::testing {

// The library plans with `cores` cores while this lives (set_default_workers), and with what it
// planned before afterwards.
class assumed_cores {
  public:
    explicit assumed_cores(unsigned cores) : previous_(set_default_workers(cores)) {}
    ~assumed_cores() { set_default_workers(previous_); }
    assumed_cores(const assumed_cores&) = delete;
    assumed_cores& operator=(const assumed_cores&) = delete;

  private:
    unsigned previous_;
};

}  // namespace vornake::testing
