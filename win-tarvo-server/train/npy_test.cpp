// NPY files and .npz archives against numpy and the real unzip.
#include "win-tarvo-server/train/npy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using train_test::python;

// Checks the NPY reader, writer and converter and the archive unpacking against files made by
// numpy, by the writer itself or byte by byte. Python snippets create inputs in a temporary
// directory or load what the writer produced, and the results are compared as bytes, values or
// exact error texts. The failure tests also look at what remains on disk, since the writer and the
// unpacker promise to clean up. Tests that unpack point TMPDIR at their own directory so leftovers
// can be seen there.
std::string bytes_of(const fs::path& p) { return testkit::read_file(p); }

// Covers both header forms, one-dimensional from cols == 1 and two-dimensional, first by fixed
// offsets and then by having numpy write the same arrays.
TEST(Npy, WrittenFilesEqualNumpysOwnByteForByteAndLoadBack) {
  testkit::TempDir dir;
  const fs::path f = dir.path() / "f.npy";
  const fs::path i = dir.path() / "i.npy";
  write_npy_f32(f.string(), {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f}, 5, 1);
  std::vector<int32_t> iv(96);
  // Gives values of both signs that differ by position; the last, at k = 95, is 665 - 300 = 365,
  // which numpy must find at b[2,31].
  for (int k = 0; k < 96; ++k) iv[k] = k * 7 - 300;
  write_npy_i32(i.string(), iv, 3, 32);

  const std::string fb = bytes_of(f);
  // 128 bytes of header block plus 5 floats of 4 bytes.
  ASSERT_EQ(fb.size(), 148u);
  // The explicit length 10 is needed because the literal contains zero bytes. 0x76 is 118: 57
  // characters of dictionary, 60 blanks and a newline.
  EXPECT_EQ(fb.substr(0, 10), std::string("\x93NUMPY\x01\x00\x76\x00", 10));
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (5,), }";
  EXPECT_EQ(fb.substr(10, 57), dict);
  EXPECT_EQ(fb.substr(67, 60), std::string(60, ' '));
  EXPECT_EQ(fb[127], '\n');
  // Again a 128-byte header block, then 96 * 4 = 384 bytes of data.
  EXPECT_EQ(bytes_of(i).size(), 512u);
  EXPECT_EQ(bytes_of(i).substr(10, 60),
            "{'descr': '<i4', 'fortran_order': False, 'shape': (3, 32), }");
  EXPECT_FALSE(fs::exists(f.string() + ".tmp"));

  const std::string out = python(
      "import numpy as np, io, sys\n"
      "d='" +
      dir.path().string() +
      "'\n"
      "a=np.load(d+'/f.npy'); b=np.load(d+'/i.npy')\n"
      "def mine(x):\n"
      "  s=io.BytesIO(); np.lib.format.write_array(s, x, version=(1,0)); return s.getvalue()\n"
      "print(a.dtype, a.shape, b.dtype, b.shape, int(b[2,31]), float(a[2]))\n"
      "print(mine(a)==open(d+'/f.npy','rb').read(), mine(b)==open(d+'/i.npy','rb').read())\n");
  // The second line compares whole files, so a difference in padding or key order would fail even
  // if numpy could load the file.
  EXPECT_EQ(out, "float32 (5,) int32 (3, 32) 365 3.25\nTrue True\n");
}

TEST(Npy, ReadsNumpysVersionsFortranOrderAndLongShapes) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  python(
      "import numpy as np\n"
      "d='" +
      d +
      "'\n"
      "x=np.arange(14,dtype='<f4').reshape(7,2)\n"
      "for v in (1,2,3):\n"
      "  with open(d+'/v%d.npy'%v,'wb') as f: np.lib.format.write_array(f, x, version=(v,0))\n"
      "with open(d+'/fo.npy','wb') as f: np.lib.format.write_array(f, np.asfortranarray(x))\n"
      "h=b\"{'descr': '<i4', 'fortran_order': False, 'shape': (3L,), }\"\n"
      "h=h+b' '*(117-len(h))+b'\\n'\n"
      "open(d+'/L.npy','wb').write(b'\\x93NUMPY\\x01\\x00'+len(h).to_bytes(2,'little')+h+"
      "np.array([4,5,6],'<i4').tobytes())\n");
  // Version 1 takes the two-byte length branch of read_npy, 2 and 3 the four-byte one.
  for (int v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    NpyBuf b = read_npy(d + "/v" + std::to_string(v) + ".npy");
    EXPECT_EQ(b.descr, "<f4");
    EXPECT_EQ(b.shape, (std::vector<int32_t>{7, 2}));
    std::vector<float> vals = npy_as<float>(b);
    ASSERT_EQ(vals.size(), 14u);
    // The last value is right only if the data start was found correctly, since a wrong header
    // length would shift the elements.
    EXPECT_EQ(vals[13], 13.0f);
  }
  // The shape stays (7, 2) for a column-major file; only the flag tells the two layouts apart.
  NpyBuf fo = read_npy(d + "/fo.npy");
  EXPECT_EQ(fo.shape, (std::vector<int32_t>{7, 2}));
  // Column-major file order is read as such, and refused by the conversion.
  EXPECT_TRUE(fo.fortran_order);
  EXPECT_FALSE(read_npy(d + "/v1.npy").fortran_order);
  EXPECT_EQ(fo.path, d + "/fo.npy");
  NpyBuf l = read_npy(d + "/L.npy");
  // The L suffix, as Python 2 wrote long integers, is dropped when the number is parsed.
  EXPECT_EQ(l.shape, std::vector<int32_t>{3});
  EXPECT_EQ(npy_as<int>(l), (std::vector<int>{4, 5, 6}));
}

// Feeds header texts straight to the parser and hand-made buffers to the conversion, so no files
// are needed.
TEST(Npy, HeaderShapesAndConversions) {
  struct Case {
    std::string header;
    std::vector<int32_t> shape;
    std::string descr;
  };
  // The cases cover blanks and a tab around numbers, an empty tuple, a missing descr that must
  // stay empty, and a dictionary without blanks after its colons.
  const Case cases[] = {
      {"{'descr': '<f4', 'shape': (7, \t2 ), }", {7, 2}, "<f4"},
      {"{'descr': '<f4', 'shape': (), }", {}, "<f4"},
      {"{'shape': (3L,), }", {3}, ""},
      {"{'descr':'|u1','shape':(5,)}", {5}, "|u1"},
  };
  for (const Case& c : cases) {
    // A new buffer for each case, because the parser appends to shape and leaves descr alone when
    // the key is absent.
    NpyBuf b;
    npy_parse_header(c.header, b);
    EXPECT_EQ(b.shape, c.shape) << c.header;
    EXPECT_EQ(b.descr, c.descr) << c.header;
  }
  NpyBuf bad;
  EXPECT_THROW(npy_parse_header("{'shape': (x,)}", bad), std::invalid_argument);
  NpyBuf f4;
  // The type text must be set by hand, or the layout check would throw before the size is looked
  // at.
  f4.descr = "<f4";
  f4.data.resize(24);
  EXPECT_EQ(npy_as<float>(f4).size(), 6u);
  // 10 bytes are two floats and 2 bytes over, so the conversion must refuse instead of rounding
  // down.
  f4.data.resize(10);
  try {
    npy_as<float>(f4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "npy size mismatch for dtype");
  }
  // No data is a valid array of zero elements, not an error.
  NpyBuf none;
  none.descr = "<i4";
  EXPECT_TRUE(npy_as<int>(none).empty());
}

// A conversion takes only C-order data of the type it was asked for, and names the file of
// anything else: 8-byte floats are not twice as many floats.
TEST(Npy, ConversionsRefuseAnotherTypeOrOrderNamingTheFile) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  python(
      "import numpy as np\n"
      "x = np.arange(6).reshape(3, 2)\n"
      "arrays = {'f8': x.astype('<f8'), 'be': x.astype('>f4'), 'i4': x.astype('<i4'),\n"
      "          'f4': x.astype('<f4'), 'i8': x.astype('<i8'),\n"
      "          'fo': np.asfortranarray(x.astype('<f4'))}\n"
      "for name, a in arrays.items(): np.save('" +
      d + "/' + name + '.npy', a)\n");
  // The matching types convert first, which shows that the refusals below come from type or order
  // and not from the files in general.
  EXPECT_EQ(npy_as<float>(read_npy(d + "/f4.npy")), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(npy_as<int>(read_npy(d + "/i4.npy")), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  struct Case {
    const char* file;
    bool as_float;
    std::string error;  // after the file's path
  };
  // The six 8-byte floats fill 48 bytes, which divides evenly by 4, so only the type text can stop
  // them from becoming 12 floats. Likewise '<i4' read as float would have the right size but wrong
  // values.
  const Case cases[] = {
      {"f8.npy", true, ": holds '<f8' elements, not '<f4'"},
      {"be.npy", true, ": holds '>f4' elements, not '<f4'"},
      {"i4.npy", true, ": holds '<i4' elements, not '<f4'"},
      {"f4.npy", false, ": holds '<f4' elements, not '<i4'"},
      {"i8.npy", false, ": holds '<i8' elements, not '<i4'"},
      {"fo.npy", true, ": stored in Fortran order; only C order is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const NpyBuf b = read_npy(d + "/" + c.file);
    try {
      if (c.as_float) {
        npy_as<float>(b);
      } else {
        npy_as<int>(b);
      }
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), d + "/" + c.file + c.error);
    }
  }
}

TEST(Npy, ReadFailuresAndHeaderOnlyFile) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // Returns the error text, or an empty string if the read succeeds, so a missing exception fails
  // the comparison.
  auto message = [](const std::string& p) -> std::string {
    try {
      read_npy(p);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message(d + "/none.npy"), "cannot open npy: " + d + "/none.npy");
  // Four bytes are fewer than the magic's six, which is reported as bad magic and not as a
  // truncated header.
  testkit::write_file(dir.path() / "short.npy", "\x93NUM");
  EXPECT_EQ(message(d + "/short.npy"), "bad npy magic: " + d + "/short.npy");
  // The header length says 0x40 = 64 bytes but only 4 follow.
  testkit::write_file(dir.path() / "cut.npy", std::string("\x93NUMPY\x01\x00\x40\x00{'de", 14));
  EXPECT_NE(message(d + "/cut.npy"), "");
  std::string h = "{'descr': '<f4', 'fortran_order': False, 'shape': (0,), }";
  // 117 characters and the newline make the 118 (0x76) announced in the length bytes.
  h += std::string(117 - h.size(), ' ') + "\n";
  testkit::write_file(dir.path() / "empty.npy", std::string("\x93NUMPY\x01\x00\x76\x00", 10) + h);
  // The reader accepts an array of no elements although the writer refuses to make one.
  NpyBuf e = read_npy(d + "/empty.npy");
  EXPECT_TRUE(e.data.empty());
  EXPECT_TRUE(npy_as<float>(e).empty());
}

TEST(Npy, WriteFailuresTouchNothingAndLeaveNoTemporaryFile) {
  testkit::TempDir dir;
  const fs::path p = dir.path() / "a.npy";
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // No values match 4 x 0, so the size check passes and the raw writer reports the empty shape.
  EXPECT_EQ(message([&] { write_npy_f32(p.string(), {}, 4, 0); }),
            "write_npy: empty shape " + p.string());
  EXPECT_EQ(message([&] {
              write_npy_f32(p.string(), {1, 2}, 3, 1);
            }),
            "write_npy_f32: shape != size " + p.string());
  EXPECT_EQ(message([&] {
              write_npy_i32(p.string(), {1, 2}, 1, 3);
            }),
            "write_npy_i32: shape != size " + p.string());
  // The shape checks come before the temporary file is opened, so nothing has been created.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The temporary file cannot be created: the old file stays.
  write_npy_f32(p.string(), {1, 2}, 2, 1);
  const std::string old = bytes_of(p);
  // A directory under the temporary name makes fopen fail, whatever the user's rights.
  fs::create_directory(p.string() + ".tmp");
  EXPECT_EQ(message([&] {
              write_npy_f32(p.string(), {3, 4, 5}, 3, 1);
            }),
            "write_npy: cannot open " + p.string() + ".tmp");
  EXPECT_EQ(bytes_of(p), old);
  fs::remove(p.string() + ".tmp");

  // The rename fails (a non-empty directory is in the way): the temporary file is removed.
  const fs::path q = dir.path() / "b.npy";
  // A regular file cannot be renamed onto a directory, so the data is written completely and only
  // the last step fails.
  fs::create_directories(q / "keep");
  EXPECT_EQ(message([&] { write_npy_f32(q.string(), {3}, 1, 1); }),
            "write_npy: incomplete write " + q.string());
  EXPECT_FALSE(fs::exists(q.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(q / "keep"));

  // A full device: the short write is reported and nothing is left behind.
  if (fs::exists("/dev/full")) {
    const fs::path r = dir.path() / "c.npy";
    // The writer opens its temporary name through this link and so writes to a device that reports
    // no space left.
    fs::create_symlink("/dev/full", r.string() + ".tmp");
    std::vector<float> big(1 << 16, 1.0f);
    EXPECT_EQ(message([&] { write_npy_f32(r.string(), big, 1 << 16, 1); }),
              "write_npy: incomplete write " + r.string());
    EXPECT_FALSE(fs::exists(r));
    // Tests the link itself, as exists would follow it to the device; removing the temporary name
    // must delete the link only.
    EXPECT_FALSE(fs::is_symlink(r.string() + ".tmp"));
  }
}

// Covers stored and compressed archives, member names that point outside, and a missing archive.
TEST(Npz, ExtractsNumpyArchivesIntoAFreshPrivateDirectory) {
  testkit::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  // The system temporary directory is taken from TMPDIR, so the extraction directories appear
  // under tmp.
  testkit::ScopedEnv env("TMPDIR", tmp.string().c_str());
  const std::string d = dir.path().string();
  python(
      "import numpy as np, zipfile\n"
      "d='" +
      d +
      "'\n"
      "np.savez(d+'/a.npz', offsets=np.array([0,2],'<i4'), w=np.ones(2,'<f4'))\n"
      "np.savez_compressed(d+'/c.npz', offsets=np.array([0,3],'<i4'))\n"
      "z=zipfile.ZipFile(d+'/evil.npz','w')\n"
      "z.writestr('../outside.npy', b'x'); z.writestr('/abs.npy', b'y'); z.writestr('ok.npy', "
      "b'z')\n"
      "z.close()\n");
  const std::string a1 = extract_npz(d + "/a.npz");
  const std::string a2 = extract_npz(d + "/a.npz");
  // Unpacking the same archive twice must not share a directory, or one caller's removal would
  // take the other's files.
  EXPECT_NE(a1, a2);
  EXPECT_EQ(fs::path(a1).parent_path(), tmp);
  struct stat st {};
  ASSERT_EQ(::stat(a1.c_str(), &st), 0);
  // mkdtemp creates the directory with access for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(npy_as<int>(read_npy(a1 + "/offsets.npy")), (std::vector<int>{0, 2}));
  EXPECT_EQ(npy_as<float>(read_npy(a1 + "/w.npy")), (std::vector<float>{1, 1}));
  const std::string c = extract_npz(d + "/c.npz");
  EXPECT_EQ(npy_as<int>(read_npy(c + "/offsets.npy")), (std::vector<int>{0, 3}));

  // Either outcome is accepted, since unzip may end with a nonzero status over such names. The
  // checks after the block are what must hold both ways.
  try {
    const std::string e = extract_npz(d + "/evil.npz");
    EXPECT_TRUE(fs::exists(fs::path(e) / "ok.npy"));
    fs::remove_all(e);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unzip failed for " + d + "/evil.npz");
  }
  // This is where "../outside.npy" would land, one level above the extraction directory.
  EXPECT_FALSE(fs::exists(tmp / "outside.npy"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside.npy"));
  EXPECT_FALSE(fs::exists("/abs.npy"));

  // The caller owns the directories; they must go before the final check that tmp is empty.
  for (const std::string& e : {a1, a2, c}) fs::remove_all(e);
  // The directory is made before unzip finds no archive, so this also exercises the removal after
  // a failure.
  const std::string missing = d + "/none.npz";
  try {
    extract_npz(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unzip failed for " + missing);
  }
  // Failed calls leave no directory behind.
  EXPECT_TRUE(fs::is_empty(tmp));
}

// The name has to be relative to start with "-", so the test changes the working directory to the
// archive's.
TEST(Npz, ARelativeArchiveNameThatLooksLikeAnOptionIsAFile) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("TMPDIR", dir.path().string().c_str());
  python("import numpy as np\nnp.savez('" + dir.path().string() +
         "/-o.npz', offsets=np.array([0,1],'<i4'))\n");
  // The working directory belongs to the whole process, so it is put back on both the normal and
  // the throwing path.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  std::string out;
  try {
    out = extract_npz("-o.npz");
  } catch (...) {
    fs::current_path(old);
    throw;
  }
  fs::current_path(old);
  EXPECT_EQ(npy_as<int>(read_npy(out + "/offsets.npy")), (std::vector<int>{0, 1}));
  fs::remove_all(out);
}

}  // namespace
}  // namespace quon
