// Tests of VeskInput.
#include <gtest/gtest.h>
