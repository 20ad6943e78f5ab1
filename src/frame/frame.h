// The library frame: version text, status texts, the version gate shared by
// the init functions, and the default memory hooks.
#pragma once

#include <cstdint>

#include "plim.h"

namespace plim {

// Texts indexed by 2 - status; entry 9 (and any status outside the table
// reached through statusText) is the empty text.
inline constexpr int STATUS_MESSAGE_COUNT = 10;
extern const char* const statusMessages[STATUS_MESSAGE_COUNT];

// The table entry for a status, or the empty text for one outside it.
const char* statusText(int status) noexcept;

void* defaultAlloc(void* context, std::uint32_t items, std::uint32_t size) noexcept;
void defaultFree(void* context, void* address) noexcept;

// The common start of every init function: the version gate, the null
// record test, clearing message and installing the default hooks.  Returns
// STATUS_OK when the init may go on with its own checks, otherwise the
// status the init must return.
int initGate(StreamRecord* stream, const char* version, int record_size) noexcept;

}  // namespace plim
