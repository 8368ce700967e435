/*
 * Feeds hand-built multipart/form-data bodies to parseMultipartForm and checks the form, error or
 * spill file that comes back. Small helpers assemble a body out of parts, ScriptedBody serves it
 * as a BodyReader in chosen pieces, and the fixture parses it into its own scratch directory. Most
 * cases also count the entries of that directory, because an uploaded file lives on disk exactly
 * as long as the Form or SpillFile that owns it. The later tests cover reader errors, a spill
 * directory that doesn't exist, a 20 MiB upload and a byte budget shared by several forms.
 */
#include "http/multipart.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The boundary XyZ is also written out in filePart, textPart, closing and many literal bodies
// below, so a change here has to be made in all of them.
constexpr char contentType[] = "multipart/form-data; boundary=XyZ";

// Hands out the pieces of a body one read after the other (never more than
// the reader asks for), then an optional error in place of the end.
struct ScriptedBody {
  // Empty pieces are allowed: the reader steps over them.
  std::vector<std::string> pieces;
  // When set, the read after the last byte fails with this text, marked http::Failure::bodyCut,
  // which the tests expect to count as the client's failure.
  std::optional<std::string> errorAtEnd;
  // The largest span the parser has offered so far, whether or not it was filled. The large-file
  // test reads it to see how big the parser's buffer got.
  std::size_t largestRequest = 0;

  // The returned reader points back at this object, so the ScriptedBody has to outlive it. The
  // position is kept in the lambda, so each call to reader() starts again at the first byte. With
  // pieces "abc" and "" and room for 2 bytes, the reads give "ab", "c" and then 0.
  BodyReader reader() {
    return [this, piece = std::size_t{0},
            offset = std::size_t{0}](std::span<char> into) mutable -> Result<std::size_t> {
      largestRequest = std::max(largestRequest, into.size());
      // A loop and not a single step, since several empty pieces may follow one another. Returning
      // 0 for an empty piece would look like the end of the body.
      while (piece < pieces.size() && offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
      if (piece == pieces.size()) {
        if (errorAtEnd) return Error{*errorAtEnd, http::Failure::bodyCut};
        return std::size_t{0};
      }
      // One read stays within one piece even when there is room for more, so a piece border is
      // always a read border the parser has to cope with.
      std::size_t count = std::min(into.size(), pieces[piece].size() - offset);
      std::copy_n(pieces[piece].data() + offset, count, into.data());
      offset += count;
      return count;
    };
  }
};

// Cuts are offsets into body in ascending order, none beyond its size. "abcdef" cut at 2 and 4
// gives "ab", "cd", "ef"; a cut at 0 or at the size gives an empty first or last piece.
std::vector<std::string> splitAt(const std::string& body, std::vector<std::size_t> cuts) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(body.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(body.substr(from));
  return pieces;
}

// Name and file name go in as they are, so a caller who wants a quote inside must pass it already
// escaped. The final line break belongs to the delimiter that follows and not to the file's bytes,
// which is why size checks compare with bytes alone.
std::string filePart(std::string_view name, std::string_view fileName, std::string_view bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(fileName) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(bytes) + "\r\n";
}

// Without a filename parameter the part is a text field, even when it is named "photo".
std::string textPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// Begins without a line break of its own: the part before it supplies one, and a body made of
// closing alone starts with the boundary at byte 0.
const std::string closing = "--XyZ--\r\n";

// Photo bytes that come close to the delimiter without being one.
const std::string trickyBytes =
    "\x89PNG\r\n\r\n--XyZ-x \r\n--Xy\r\r\n-\r\n--XyZz\r\n--XyZ-\0bytes"
    "\r\n--X\r\n--XyZ!--"s;

// One text field before the photo and an empty one after it, so a parser that loses its place in
// trickyBytes also misses "tile". Built from trickyBytes and closing at start-up, so it has to
// stay below both in this file.
const std::string smallBody = "preamble to ignore\r\n" + textPart("mode", "upscale") +
                              filePart("photo", "cat.png", trickyBytes) + textPart("tile", "") +
                              closing + "epilogue to ignore";

// Counts direct entries only, without going into subdirectories.
std::size_t entriesIn(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// GoogleTest builds a new fixture for each test, so each starts with its own spill directory.
// Within one test the directory is shared by all parses, and files still held by earlier forms
// count in entriesIn.
class MultipartTest : public ::testing::Test {
 protected:
  // Takes the ScriptedBody by reference so that a test can look at largestRequest afterwards.
  Result<Form> parse(ScriptedBody& body, std::string_view type = contentType,
                     const MultipartLimits& limits = {}) {
    return parseMultipartForm(type, body.reader(), "photo", spillDir_.path(), limits);
  }
  // Serves the whole body as one piece. The local ScriptedBody may go at return because the parse
  // has finished by then; the result owns its spill file and doesn't need the reader.
  Result<Form> parse(const std::string& body, std::string_view type = contentType,
                     const MultipartLimits& limits = {}) {
    ScriptedBody scripted{{body}, {}};
    return parse(scripted, type, limits);
  }
  const fs::path& spillDir() const { return spillDir_.path(); }

  support::ScratchDir spillDir_;
};

// The ASSERT lines leave only this helper, not the test that called it, so a loop over cuts goes
// on to its next check after a failure. They also require the function to return void.
void expectSmallForm(const Result<Form>& form, const std::string& label) {
  ASSERT_TRUE(form) << label << ": " << form.error();
  const Form& value = form.value();
  ASSERT_TRUE(value.file) << label;
  EXPECT_EQ(value.file->fileName, "cat.png") << label;
  EXPECT_EQ(value.file->size, trickyBytes.size()) << label;
  EXPECT_EQ(support::readFile(value.file->spill.path()), trickyBytes) << label;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // An empty field has to be present with the value "", not left out.
  EXPECT_EQ(value.fields, (decltype(value.fields){{"mode", "upscale"}, {"tile", ""}})) << label;
}

TEST_F(MultipartTest, SmallBodyParsesWhereverTheReadsAreCut) {
  // Both ends are included: cut 0 puts an empty piece in front and the last cut puts one at the
  // end.
  for (std::size_t cut = 0; cut <= smallBody.size(); ++cut) {
    ScriptedBody body{splitAt(smallBody, {cut}), {}};
    // The form is a temporary that dies at the end of this statement, so its spill file must be
    // gone by the count on the next line.
    expectSmallForm(parse(body), "cut at " + std::to_string(cut));
    ASSERT_EQ(entriesIn(spillDir()), 0u) << "spill left behind, cut at " << cut;
  }
}

TEST_F(MultipartTest, SmallBodyParsesOneByteAtATime) {
  std::vector<std::size_t> cuts;
  // Cuts from 1 to size - 1 yield exactly one byte per piece, with no empty ones.
  for (std::size_t i = 1; i < smallBody.size(); ++i) cuts.push_back(i);
  ScriptedBody body{splitAt(smallBody, cuts), {}};
  expectSmallForm(parse(body), "one byte per read");
}

TEST_F(MultipartTest, SpillFileIsPrivateInSpillDirAndGoesWithItsOwner) {
  fs::path spilled;
  {
    auto form = parse(smallBody);
    ASSERT_TRUE(form) << form.error();
    spilled = form->file->spill.path();
    EXPECT_EQ(spilled.parent_path(), spillDir());
    EXPECT_TRUE(utf8(spilled.filename()).starts_with(spillFilePrefix)) << spilled;
    // The check is made only where ownerAlone has an answer to give.
    if (auto alone = support::ownerAlone(spilled)) {
      EXPECT_TRUE(*alone);
    }

    // Moving hands the file over, so the moved-from spill inside form must not remove it when form
    // goes.
    SpillFile other(std::move(form->file->spill));
    EXPECT_TRUE(fs::exists(spilled));
    // The new value names a file that was never made, so dropping it at the end of the block has
    // to cope with a missing file.
    other = SpillFile(spillDir() / "never-created");  // assignment drops the old file
    EXPECT_FALSE(fs::exists(spilled));
  }

  auto form = parse(smallBody);
  ASSERT_TRUE(form);
  // After release() nothing removes the file automatically, so the test deletes it itself below.
  spilled = form->file->spill.release();
  form = Error{"dropped"};
  EXPECT_TRUE(fs::exists(spilled));  // released: the new owner removes it
  fs::remove(spilled);
}

// One body the parser must accept. fileName is the name expected after folders are stripped and
// escapes resolved, and fields must match the whole map, so an unexpected extra field fails the
// case too.
struct GoodCase {
  std::string label;
  std::string contentType;
  std::string body;
  std::string fileName;
  std::string fileBytes;
  std::map<std::string, std::string, std::less<>> fields;
};

TEST_F(MultipartTest, AcceptedForms) {
  const std::string jpg = "\xff\xd8\xff\xe0 jpeg";
  // The limit case counts names as well as values: "ab" is 2 bytes and its value 1048576 - 2,
  // together exactly 1 << 20, which is still accepted.
  const std::vector<GoodCase> cases = {
      {"first boundary at byte 0, no preamble",
       contentType,
       filePart("photo", "a.jpg", jpg) + closing,
       "a.jpg",
       jpg,
       {}},
      {"body opens with a line break",
       contentType,
       "\r\n" + filePart("photo", "a.jpg", jpg) + closing,
       "a.jpg",
       jpg,
       {}},
      {"quoted boundary, media type in capitals, more params",
       "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"",
       filePart("photo", "a.jpg", jpg) + closing,
       "a.jpg",
       jpg,
       {}},
      {"two photo parts: the first is kept",
       contentType,
       filePart("photo", "first.jpg", "ONE") + filePart("photo", "second.jpg", "TWO") + closing,
       "first.jpg",
       "ONE",
       {}},
      {"file parts of other names are dropped",
       contentType,
       filePart("other", "x.jpg", "NO") + filePart("photo", "a.jpg", jpg) +
           filePart("more", "y.jpg", "NO") + closing,
       "a.jpg",
       jpg,
       {}},
      {"first value of a text field wins",
       contentType,
       textPart("mode", "upscale") + filePart("photo", "a.jpg", jpg) +
           textPart("mode", "upscale-tta") + textPart("gpu", "1") + closing,
       "a.jpg",
       jpg,
       {{"mode", "upscale"}, {"gpu", "1"}}},
      {"windows path",
       contentType,
       filePart("photo", "C:\\Users\\a\\x.jpg", jpg) + closing,
       "x.jpg",
       jpg,
       {}},
      {"relative path",
       contentType,
       filePart("photo", "../../x.png", jpg) + closing,
       "x.png",
       jpg,
       {}},
      {"no dot in the name",
       contentType,
       filePart("photo", "photo", jpg) + closing,
       "photo",
       jpg,
       {}},
      {"escaped quote in the name",
       contentType,
       filePart("photo", "a\\\"b.jpg", jpg) + closing,
       "a\"b.jpg",
       jpg,
       {}},
      {"empty file", contentType, filePart("photo", "a.jpg", "") + closing, "a.jpg", "", {}},
      {"unquoted parameters, header names in any case, folded header",
       contentType,
       "--XyZ\r\nCONTENT-TYPE: image/jpeg\r\ncontent-disposition: form-data;\r\n name=photo;"
       " filename=a.jpg\r\n\r\n" +
           jpg + "\r\n" + closing,
       "a.jpg",
       jpg,
       {}},
      {"blanks after a boundary, parts without a disposition or name ignored",
       contentType,
       "--XyZ \t\r\n\r\nno headers\r\n--XyZ\r\nContent-Disposition: form-data\r\n\r\nno name\r\n"
       "--XyZ\r\nContent-Disposition: attachment; name=\"mode\"\r\n\r\nnot form data\r\n" +
           filePart("photo", "a.jpg", jpg) + "--XyZ--",
       "a.jpg",
       jpg,
       {}},
      {"fields exactly at the limit",
       contentType,
       textPart("ab", std::string((1 << 20) - 2, 'v')) + filePart("photo", "a.jpg", jpg) + closing,
       "a.jpg",
       jpg,
       {{"ab", std::string((1 << 20) - 2, 'v')}}},
  };
  for (const GoodCase& c : cases) {
    {
      // The inner block keeps the form alive while its single spill file is counted and ends it
      // before the count of 0 that follows.
      auto form = parse(c.body, c.contentType);
      ASSERT_TRUE(form) << c.label << ": " << form.error();
      ASSERT_TRUE(form->file) << c.label;
      EXPECT_EQ(form->file->fileName, c.fileName) << c.label;
      EXPECT_EQ(form->file->size, c.fileBytes.size()) << c.label;
      EXPECT_EQ(support::readFile(form->file->spill.path()), c.fileBytes) << c.label;
      EXPECT_EQ(form->fields, c.fields) << c.label;
      EXPECT_EQ(entriesIn(spillDir()), 1u) << c.label << ": only the kept part is stored";
    }
    EXPECT_EQ(entriesIn(spillDir()), 0u) << c.label;
  }
}

// One body the parser must refuse, with the exact error text. Most cases leave limits out and run
// with the defaults.
struct BadCase {
  std::string label;
  std::string contentType;
  std::string body;
  std::string error;
  MultipartLimits limits = {};
};

TEST_F(MultipartTest, RefusedForms) {
  const std::string photo = filePart("photo", "a.jpg", "JPEG");
  const std::string notMultipart = "request Content-Type isn't multipart/form-data";
  const std::string noBoundary = "no multipart boundary param in Content-Type";
  const std::string unexpectedEnd = "multipart: unexpected end of body";
  const std::string noFile = "http: no such file";
  const std::string badDisposition = "multipart: malformed Content-Disposition";
  const std::string headerTooLarge = "multipart: part header too large";
  // photo.substr(7) drops the leading "--XyZ" and its line break, so a case can put its own
  // opening there. Cutting 4 bytes off photo leaves the file's data at "JP". In "field names
  // count" the limit is 10 bytes: "abc" and "12345678" fit singly but make 11 together. Likewise
  // the two 600000-byte fields pass 1 << 20 only as a sum.
  const std::vector<BadCase> cases = {
      {"plain text", "text/plain", photo + closing, notMultipart},
      {"no content type", "", photo + closing, notMultipart},
      {"another multipart type", "multipart/mixed; boundary=XyZ", photo + closing, notMultipart},
      {"unterminated quote in the type", "multipart/form-data; boundary=\"XyZ", photo + closing,
       notMultipart},
      {"no boundary", "multipart/form-data", photo + closing, noBoundary},
      {"empty boundary", "multipart/form-data; boundary=\"\"", photo + closing, noBoundary},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "multipart: boundary longer than 70 characters"},
      {"empty body", contentType, "", unexpectedEnd},
      {"no boundary in the body", contentType, "just some text", unexpectedEnd},
      {"missing final boundary", contentType, photo, unexpectedEnd},
      {"ends inside the photo", contentType, photo.substr(0, photo.size() - 4), unexpectedEnd},
      {"ends right after a boundary line", contentType, photo + "--XyZ\r\n", unexpectedEnd},
      {"ends inside a boundary line", contentType, photo + "--XyZ", unexpectedEnd},
      {"part without the end of its header block", contentType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"mode\"\r\nupscale\r\n" + closing,
       "multipart: part header block has no end"},
      {"huge part header", contentType,
       "--XyZ\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n" + photo.substr(7) + closing,
       headerTooLarge},
      {"endless header line", contentType, "--XyZ\r\nX-Pad: " + std::string(1 << 20, 'p'),
       headerTooLarge},
      {"header over a small limit", contentType, photo + closing, headerTooLarge, {1 << 20, 64}},
      {"too-large text fields together", contentType,
       textPart("mode", std::string(600000, 'm')) + textPart("tile", std::string(600000, 't')) +
           photo + closing,
       "multipart: form fields too large"},
      {"field names count",
       contentType,
       textPart("abc", "12345678") + photo + closing,
       "multipart: form fields too large",
       {10, 16 << 10}},
      {"photo sent as a text field", contentType, textPart("photo", "cat.jpg") + closing, noFile},
      {"photo with no file chosen", contentType, filePart("photo", "", "") + closing, noFile},
      {"no parts at all", contentType, closing, noFile},
      {"only another file", contentType, filePart("other", "a.jpg", "x") + closing, noFile},
      {"header line without a colon", contentType, "--XyZ\r\nno colon here\r\n\r\nx\r\n" + closing,
       "multipart: malformed part header"},
      {"unquoted value with a space", contentType,
       "--XyZ\r\nContent-Disposition: form-data; name=photo file\r\n\r\nx\r\n" + closing,
       badDisposition},
      {"unterminated quoted value", contentType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"photo\r\n\r\nx\r\n" + closing,
       badDisposition},
      {"two file names", contentType,
       "--XyZ\r\nContent-Disposition: form-data; name=photo; filename=a.jpg; filename=b.png"
       "\r\n\r\nx\r\n" +
           closing,
       badDisposition},
      {"junk after a boundary", contentType, "--XyZ junk\r\n" + photo.substr(7) + closing,
       "multipart: malformed boundary line"},
      {"bare line feeds", contentType,
       "--XyZ\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.jpg\"\n\nx\n--XyZ--\n",
       "multipart: malformed boundary line"},
  };
  for (const BadCase& c : cases) {
    auto form = parse(c.body, c.contentType, c.limits);
    ASSERT_FALSE(form) << c.label;
    EXPECT_EQ(form.error(), c.error) << c.label;
    EXPECT_TRUE(isClientFailure(form.failure())) << c.label;
    // Counted while form is still in scope: a failed result holds no file, so the parser itself
    // must have removed whatever it had begun to store.
    EXPECT_EQ(entriesIn(spillDir()), 0u) << c.label << ": spill file left behind";
  }
}

TEST_F(MultipartTest, ReaderErrorTextReachesTheCallerUnchanged) {
  // The photo is 300000 bytes long so that the cut at 200000 falls well inside it, when part of
  // the upload may already be on disk.
  const std::string body = textPart("mode", "upscale") +
                           filePart("photo", "a.jpg", std::string(300000, 'j')) + closing +
                           "epilogue";
  const std::string tooLarge = "http: request body too large";
  // Cut in the first boundary, a header, the photo, the final boundary and the epilogue.
  for (std::size_t cut :
       {std::size_t{3}, std::size_t{60}, std::size_t{200000}, body.size() - 12, body.size() - 2}) {
    // The bytes before the cut arrive normally, then the next read fails. The cut 2 bytes before
    // the end comes after the final boundary, so the parser has to read the epilogue to its end
    // too, or it would return a form and miss the error.
    ScriptedBody scripted{{body.substr(0, cut)}, tooLarge};
    auto form = parse(scripted);
    ASSERT_FALSE(form) << cut;
    EXPECT_EQ(form.error(), tooLarge) << cut;
    EXPECT_TRUE(isClientFailure(form.failure())) << cut;
    EXPECT_EQ(entriesIn(spillDir()), 0u) << cut;
  }
}

TEST_F(MultipartTest, SpillFileThatCannotBeCreatedReportsTheSystemError) {
  const std::string body = filePart("photo", "a.jpg", "JPEG") + closing;
  ScriptedBody scripted{{body}, {}};
  fs::path missing = spillDir() / "missing";
  // Calls the parser directly because the fixture's parse always passes its own, existing
  // directory.
  auto form = parseMultipartForm(contentType, scripted.reader(), "photo", missing);
  ASSERT_FALSE(form);
  // Only the start of the path is compared, since the file's name goes on after the prefix.
  EXPECT_TRUE(form.error().starts_with("open " + utf8(missing / spillFilePrefix))) << form.error();
  EXPECT_EQ(form.errorCode(), std::errc::no_such_file_or_directory) << form.error();
  // The system failed to store the photo: no fault of the client's.
  EXPECT_FALSE(isClientFailure(form.failure()));
}

TEST_F(MultipartTest, LargeFileStreamsThroughABoundedBuffer) {
  // 20 MiB with a near-delimiter every few kilobytes, delivered in odd-sized reads.
  std::string photo(20 << 20, '\0');
  // A fixed seed gives the same bytes on every run. The unsigned arithmetic wraps around by
  // definition, and the top byte is taken because the low bits of such a generator repeat quickly.
  std::uint32_t state = 12345;
  for (char& c : photo) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  for (std::size_t at = 1000; at + 16 < photo.size(); at += 4099) {
    // The text is 9 bytes long and replaces 9, so the photo keeps its size.
    photo.replace(at, 9, "\r\n--XyZ-x");
  }
  const std::string body = filePart("photo", "big.png", photo) + closing;
  std::vector<std::size_t> cuts;
  // The step changes with the offset: 7777, then 7777 + 2777 = 10554 further to 18331, and so on.
  // Read borders thus fall at varying distances from the near-delimiters, which are 4099 apart.
  for (std::size_t at = 7777; at < body.size(); at += 7777 + (at % 5000)) cuts.push_back(at);
  ScriptedBody scripted{splitAt(body, cuts), {}};

  auto form = parse(scripted);
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->file->size, photo.size());
  // A plain comparison inside EXPECT_TRUE, so a failure doesn't print 20 MiB of binary data as
  // EXPECT_EQ would try to.
  EXPECT_TRUE(support::readFile(form->file->spill.path()) == photo);
  // A parser that held the whole photo in memory would have to offer far more room than this 1 MiB
  // bound.
  EXPECT_LE(scripted.largestRequest, std::size_t{1} << 20) << "the read buffer grew with the file";
}

// Spill files that live at once share one budget, across forms (each
// connection parses its own): past it a write fails as on a full disk,
// the system's failure and not the client's, and what a form gives back,
// by going or by handing its file over, is room for the next.
TEST_F(MultipartTest, SpillFilesTogetherStayWithinTheirBudget) {
  // Declared before the forms, so it is destroyed after them and is still there when they give
  // their bytes back.
  SpillBudget budget{1000};
  MultipartLimits limits;
  limits.spill = &budget;
  auto upload = [&](std::size_t bytes) {
    return parse(filePart("photo", "a.png", std::string(bytes, 'p')) + closing, contentType,
                 limits);
  };
  auto first = upload(600);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(budget.left(), 400u);

  // One byte more than the 400 left.
  auto refused = upload(401);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.errorCode(), std::errc::no_space_on_device);
  EXPECT_TRUE(refused.error().starts_with("write " + utf8(spillDir() / spillFilePrefix)))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with(
      ": " + std::make_error_code(std::errc::no_space_on_device).message()))
      << refused.error();
  EXPECT_FALSE(isClientFailure(refused.failure()));
  EXPECT_EQ(entriesIn(spillDir()), 1u) << "the refused form's spill file is gone";
  EXPECT_EQ(budget.left(), 400u) << "the refused form gave its bytes back";

  auto exactly = upload(400);
  ASSERT_TRUE(exactly) << exactly.error();
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_FALSE(upload(1));

  // The new upload is parsed while the old form still holds its 600 bytes, and the assignment then
  // drops the old one. An empty file fits even though the budget stands at 0 at that moment.
  first = upload(0);  // the first form goes: its 600 bytes are free again
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(budget.left(), 600u);
  fs::path handed = exactly->file->spill.release();
  EXPECT_EQ(budget.left(), 1000u) << "a file handed over counts no more";
  EXPECT_EQ(support::readFile(handed), std::string(400, 'p'));
  fs::remove(handed);
  // Takes the full 1000 bytes, which works only if every earlier form, refused ones included, has
  // returned its share.
  auto whole = upload(1000);
  EXPECT_TRUE(whole) << whole.error();
}

}  // namespace
