// Real Windows programs built at test time with the MinGW binutils (windres,
// as, ld), their manifests read by our reader and by pefile.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/exe_resources.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace hp = halvern::platform;
namespace fs = std::filesystem;

namespace {

bool have_tools() {
    return std::system("command -v x86_64-w64-mingw32-windres x86_64-w64-mingw32-as x86_64-w64-mingw32-ld >/dev/null 2>&1") == 0;
}

// Bytes come back unchanged, zeros included; a file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program whose manifest resource holds `manifest` (none: no resources).
fs::path build_exe(const fs::path& dir, const std::string& name, const std::optional<std::string>& manifest) {
    // The file names below are fixed, so each program gets a folder of its own. Row names contain
    // spaces, which is why the path is quoted in the command.
    auto d = dir / name;
    fs::create_directories(d);
    hp::write_text(d / "s.s", ".globl start\nstart: ret\n");
    std::string objects = "s.o";
    std::string cmd = "cd '" + d.string() + "' && x86_64-w64-mingw32-as -o s.o s.s";
    if (manifest) {
        hp::write_text(d / "m.xml", *manifest);
        // Resource id 1 of type 24, the type Windows uses for manifests; `pefile_manifest` looks
        // for the same pair.
        hp::write_text(d / "r.rc", "1 24 \"m.xml\"\n");
        // windres passes the script through a preprocessor first; `cat` hands it on as it is, so
        // no C compiler is needed.
        cmd += " && x86_64-w64-mingw32-windres --preprocessor=cat -O coff -o r.o r.rc";
        objects += " r.o";
    }
    cmd += " && x86_64-w64-mingw32-ld -o a.exe " + objects + " -e start";
    // EXPECT, since an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return d / "a.exe";
}

// pefile's reading of the same resource, "none" without one.
std::string pefile_manifest(const fs::path& exe) {
    // The manifest travels through a file, so that zero bytes and line ends reach the comparison
    // as pefile saw them.
    auto out = exe.parent_path() / "pefile.bin";
    std::string cmd = "/usr/bin/python3 -c \"import pefile,sys\npe=pefile.PE(sys.argv[1])\nout=b'none'\n"
                      "for t in getattr(pe,'DIRECTORY_ENTRY_RESOURCE',None).entries if hasattr(pe,'DIRECTORY_ENTRY_RESOURCE') else []:\n"
                      "  if t.id==24:\n    for n in t.directory.entries:\n      if n.id==1:\n"
                      "        d=n.directory.entries[0].data.struct\n        out=pe.get_data(d.OffsetToData,d.Size)\n"
                      "open(sys.argv[2],'wb').write(out)\" '" + exe.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_all(out);
}

}  // namespace

TEST(ExeManifest, ReadAsPefileReadsIt) {
    if (!have_tools()) GTEST_SKIP() << "no MinGW binutils";
    hp::TempDir dir;
    // A little-endian byte order mark, then each ASCII character followed by a zero byte: '<'
    // becomes 3C 00.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<requestedExecutionLevel level=\"highestAvailable\"/>")) {
        utf16 += c;
        utf16 += '\0';
    }
    struct Row {
        const char* name;
        std::optional<std::string> manifest;
    } rows[] = {
        {"asInvoker", "<assembly><requestedExecutionLevel level=\"asInvoker\"/></assembly>"},
        {"highest", "<assembly><requestedExecutionLevel level=\"highestAvailable\"/></assembly>"},
        {"admin quoted once", "<requestedExecutionLevel level='requireAdministrator' uiAccess='false'/>"},
        {"comment only", "<!-- <requestedExecutionLevel level='requireAdministrator'/> -->"},
        {"utf16", utf16},
        {"none", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto exe = build_exe(dir.path(), row.name, row.manifest);
        auto ours = hp::read_exe_manifest(exe);
        ASSERT_TRUE(ours) << ours.error();
        // A program without a manifest is a successful read holding no value; "none" stands for it
        // on both sides.
        EXPECT_EQ(ours->value_or("none"), pefile_manifest(exe));
        if (row.manifest) {
            // The reader returns the raw bytes: the UTF-16 text is not converted, and the manifest
            // that is only a comment comes back whole.
            EXPECT_EQ(**ours, *row.manifest);
        }
    }
}

TEST(ExeManifest, BrokenFilesRefused) {
    if (!have_tools()) GTEST_SKIP() << "no MinGW binutils";
    hp::TempDir dir;
    auto image = read_all(build_exe(dir.path(), "base", "<requestedExecutionLevel level='asInvoker'/>"));
    EXPECT_FALSE(hp::manifest_from_image(image.substr(0, image.size() / 2))) << "truncated";
    EXPECT_FALSE(hp::manifest_from_image("MZ")) << "no PE header";
    EXPECT_FALSE(hp::read_exe_manifest(dir.path())) << "a folder";

    // The language level's entry turned into a subdirectory pointing back at
    // the root: refused, not followed.
    auto exe = dir.path() / "base" / "a.exe";
    auto where = dir.path() / "entry.txt";
    // Walks type 24, then id 1, to the first language entry and writes down where that entry
    // starts in the file.
    std::string cmd = "/usr/bin/python3 -c \"import pefile,sys\npe=pefile.PE(sys.argv[1])\n"
                      "t=[e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id==24][0]\n"
                      "n=[e for e in t.directory.entries if e.id==1][0]\n"
                      "open(sys.argv[2],'w').write(str(n.directory.entries[0].struct.get_file_offset()))\" '" +
                      exe.string() + "' '" + where.string() + "'";
    // ASSERT, because without the offset file `std::stoul` would throw on an empty string.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto offset = std::stoul(read_all(where));
    auto looped = image;
    // An entry is two four-byte fields, the second saying where it leads. These bytes read as
    // 0x80000000 in little-endian order: the high bit marks a subdirectory, and the remaining
    // offset 0 is the root. The length 4 is given because the leading zero would otherwise end the
    // string.
    looped.replace(offset + 4, 4, std::string("\x00\x00\x00\x80", 4));
    auto refused = hp::manifest_from_image(looped);
    ASSERT_FALSE(refused) << "a looping directory is refused";
    // The exact message shows that the depth caused the refusal, not some other damage to the
    // image.
    EXPECT_EQ(refused.error(), "the resource directory is not three levels deep");
}
