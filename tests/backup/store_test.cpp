/*
 * One empty test, which passes once backup/repository.h compiles and the program links.
 */
#include <gtest/gtest.h>
#include "backup/repository.h"
TEST(Store, Builds) {}
