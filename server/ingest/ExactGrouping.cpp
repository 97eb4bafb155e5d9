/*
 * Hashes an event's kind, program, error number and title, joined by newlines, into its
 * fingerprint.
 */
#include "ExactGrouping.h"

#include "BlobStore.h"

void GroupExactly(Event& event)
{
    std::string key(EventKindName(event.kind));
    key += '\n';
    key += event.app;
    key += '\n';
    // No code gives an empty field, distinct from code 0.
    key += event.hasCode ? std::to_string(event.code) : std::string();
    key += '\n';
    key += event.title;
    event.fingerprint = BlobStore::Sha256Hex(key);
    event.groupingVersion = kExactGroupingVersion;
}
