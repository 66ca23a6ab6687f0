// Tests of VeskImage.
#include <gtest/gtest.h>
