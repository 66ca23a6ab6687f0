// Tests of VeskReplacekey.
#include <gtest/gtest.h>
