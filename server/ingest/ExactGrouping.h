#pragma once

#include "Event.h"

// The simplest grouping: events of one kind and program whose error number
// and title are the same byte for byte share a fingerprint. Texts that
// differ only in a number or a path are counted apart.
constexpr int kExactGroupingVersion = 0;

void GroupExactly(Event& event);
