// The generic WebDAV layer: include this to build a DAV protocol handler.
//
// Reading a request body into a record, or into a raw tree to look at it yourself:
//   PropFind pf;
//   ORVO_TRY(DecodeXMLRequest(r, pf));              // HTTPError 400 when refused
//   auto root = ORVO_TRY(ReadXMLRequest(r));        // RawXMLValue: name, attrs, children
//   if (root.name == XMLName{kCalDAV, "calendar-query"}) ...
// Own records implement `static XMLName XMLElementName()`, `void WriteXML(XMLWriter&) const`
// and `orvo::Status ReadXML(const RawXMLValue&)` (start with ExpectElement).
//
// Answering a PROPFIND for one resource:
//   PropFindTable props{
//       {DisplayNameName, [&](const RawXMLValue&) -> Result<RawXMLValue> {
//          return EncodeRawXMLElement(DisplayName{cal.Name}); }},
//       {GetETagName, [&](const RawXMLValue&) -> Result<RawXMLValue> {
//          return EncodeRawXMLElement(GetETag{etag}); }}};
//   ResponseElement resp = ORVO_TRY(NewPropFindResponse(path, pf, props));
//   ServeMultiStatus(w, NewMultiStatus({resp}));
// A property function's failure only moves that property into a propstat of
// the failure's status (that of an HTTPError, else 500).
//
// Errors: return NewHTTPError/HTTPErrorf for a status; ServeError(w, err)
// answers with it (plain text without traces, or an ErrorElement as XML).
// The plain WebDAV methods: Handler{&backend}.ServeHTTP(w, r).
#pragma once

#include "davcore/conditional.h"
#include "davcore/internal/elements.h"
#include "davcore/internal/handler.h"
#include "davcore/internal/http.h"
#include "davcore/internal/xml.h"
