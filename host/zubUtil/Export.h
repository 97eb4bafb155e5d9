/*
 * Marks declarations that stay exported when a build hides symbols by default.
 */
#pragma once

#define ZUB_API __attribute__((visibility("default")))
