#include "media/sconf.h"

#include "foundation/mutex.h"

namespace {
never_destroyed<std::map<int, confmix>> confmixs_storage;
}

std::map<int, confmix>& confmixs = confmixs_storage.v;

int confmixs_size() { return int(confmixs.size()); }
