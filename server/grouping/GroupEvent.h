#pragma once

// An event's grouping key, fingerprint and title.

#include <string>

#include "Event.h"

// Which issue an event belongs to. Events of one fault have one grouping
// key; the fingerprint is its hex SHA-256. A change of any key's rule is a
// new kGroupingVersion, and `vexil-report regroup` applies it to stored
// events.
//
//   error       app, error number, the text normalised (NormaliseText)
//   last-log    app
//   crash       app and the top frames of the backtrace (TopFrameKeys);
//               without a usable frame, the description without the
//               system information, normalised
//   kill-self   app, reason
//   core-dump   app; once analysed, the signal and the top frames of the
//               crashing thread as well
//   memory-map  app
namespace grouping {

constexpr int kGroupingVersion = 1;
constexpr size_t kTopFrames = 5;

// The key's text: its parts one per line, the kind first.
std::string GroupingKey(const model::Event& event);

// Sets fingerprint, groupingVersion, and the title where the key gives a
// better one (a crash's or an analysed dump's top function).
void GroupEvent(model::Event& event);

}  // namespace grouping
