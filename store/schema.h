#pragma once
#include "store/sqlite.h"

namespace vrlq::store {

// Creates every table and index that does not exist yet, in five batches (host tree and
// settings; vault; snippets; triggers; playbooks). Stops at the first failing batch and throws
// its error; the batches before it stay applied.
void create_schema(Database& db);

}  // namespace vrlq::store
