#pragma once
// The one way the folder picker's tests judge an outcome: the chosen path when
// one is expected, else a cancellation when no error is, else exactly that error.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/folder_picker.h"

inline void ExpectFolderChoice(const base::Result<desktop::FolderChoice>& got, const std::optional<std::string>& path,
                               const std::string& error) {
  if (path) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->path, *path);
    EXPECT_FALSE(got->canceled);
  } else if (error.empty()) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->path, "");
    EXPECT_TRUE(got->canceled);
  } else {
    ASSERT_FALSE(got) << got->path;
    EXPECT_EQ(got.error().Text(), error);
  }
}
