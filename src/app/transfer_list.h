// The list data the page shows: one JSON object per share, newest expiry
// first. Built from snapshots, so no engine lock is held while it is made.
#pragma once

#include <vector>

#include "base/json.h"
#include "host/transfer.h"

namespace ottersend::app {

// Also looks whether each share's file is still there ("FileMissing"): a
// disk may be slow to answer, so this runs with no lock held.
Json TransferList(const std::vector<host::Transfer::Snapshot>& shares);

}  // namespace ottersend::app
