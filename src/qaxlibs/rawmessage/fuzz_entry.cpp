// Fuzz entry of the entity reader: parse, walk every part, decode every text
// body, and check that writing back is stable.
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "qaxlibs/rawmessage/rawmessage.h"
#include "qaxlibs/rawmessage/textbody.h"

namespace orvo::rawmessage {
namespace {

void Walk(RawEntity& e) {
  if (auto mr = e.MultipartReader()) {
    for (;;) {
      auto part = mr->NextPart();
      if (!part) return;
      Walk(*part);
    }
  }
  if (e.media_type == "message/rfc822") {
    auto inner = Read(e.body, e.depth + 1);
    if (inner) Walk(*inner);
    return;
  }
  if (e.media_type.starts_with("text/")) {
    std::string cs = e.media_params.contains("charset") ? e.media_params["charset"] : "us-ascii";
    auto tb = TextBodyReader(e.header.Get("Content-Transfer-Encoding"), cs, e.body);
    if (!tb.err) (void)ReadAll(*tb.reader);
    return;
  }
  (void)ReadAll(*e.body);
}

std::string WriteOnce(std::string in, bool* ok, size_t* fields) {
  *ok = false;
  auto e = Read(std::make_shared<StringReader>(std::move(in)));
  if (!e) return {};
  *fields = e->header.Len();
  StringSink out;
  if (!e->WriteTo(out)) return {};
  *ok = true;
  return out.out;
}

}  // namespace
}  // namespace orvo::rawmessage

int orvo_fuzz_rawmessage(const uint8_t* data, size_t size) {
  using namespace orvo::rawmessage;
  std::string in(reinterpret_cast<const char*>(data), size);

  auto e = Read(std::make_shared<StringReader>(in));
  if (e) {
    for (auto f = e->header.Fields(); f.Next();) {
      (void)f.Text();
      (void)f.Raw();
    }
    (void)e->header.ContentDisposition();
    Walk(*e);
  }

  // Writing back keeps the body bytes and reaches a fixed point: from the
  // second write on (Mime-Version first, boundary set) the output is stable.
  bool ok1 = false, ok2 = false, ok3 = false;
  size_t fields = 0, ignored = 0;
  std::string out1 = WriteOnce(in, &ok1, &fields);
  if (ok1) {
    bool near_limits = fields + 2 >= kMaxHeaderFields || out1.size() + 256 >= kMaxHeaderBytes;
    auto body_of = [](std::string s) -> std::string {
      auto e = Read(std::make_shared<StringReader>(std::move(s)));
      if (!e) return "<error>";
      auto b = ReadAll(*e->body);
      return b ? *b : "<error>";
    };
    if (body_of(in) != body_of(out1)) std::abort();
    std::string out2 = WriteOnce(out1, &ok2, &ignored);
    if (!ok2 && !near_limits) std::abort();
    if (ok2) {
      std::string out3 = WriteOnce(out2, &ok3, &ignored);
      if (!ok3 || out2 != out3) std::abort();
    }
  }
  return 0;
}
