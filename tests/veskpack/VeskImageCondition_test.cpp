// Tests of VeskImageCondition.
#include <gtest/gtest.h>
