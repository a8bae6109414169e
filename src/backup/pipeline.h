// The joints of the backup pipeline: scan → metadata sender → small-file and big-file senders.
#pragma once

#include "engine/vfile.h"
#include "util/chan.h"
#include "util/waitgroup.h"

namespace backup {

using VFileChan = util::Chan<engine::VFile>;

}  // namespace backup
