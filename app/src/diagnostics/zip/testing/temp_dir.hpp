#pragma once
// The tests' temporary folder with a one-call file writer.

#include <filesystem>
#include <string_view>

#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::diagnostics::zip::testing {

class TempDir : public platform::TempDir {
public:
    TempDir() : platform::TempDir("halvern-diag") {}
    std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const {
        auto p = path() / name;
        platform::write_text(p, content);
        return p;
    }
};

}  // namespace halvern::app::diagnostics::zip::testing
