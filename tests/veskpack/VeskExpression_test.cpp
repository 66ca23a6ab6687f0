// Tests of VeskExpression.
#include <gtest/gtest.h>
