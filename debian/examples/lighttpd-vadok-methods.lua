-- The methods each path of a vadok board's web folder allows (lighttpd mod_magnet, see
-- lighttpd-vadok.conf). OPTIONS is answered with them; any other method gets 405 and the
-- same Allow header. Paths not listed are read-only. Answers from ramdisk/ are marked no-store.
local writable = {
  ["/ramdisk/sets.csv"] = "OPTIONS, GET, HEAD, PUT",
  ["/ramdisk/gpio17.txt"] = "OPTIONS, GET, HEAD, PUT, DELETE",
  ["/ramdisk/sets.ack"] = "OPTIONS, GET, HEAD, DELETE",
  ["/CalFiles/sc.csv"] = "OPTIONS, GET, HEAD, PUT",
  ["/CalFiles/lc.csv"] = "OPTIONS, GET, HEAD, PUT",
  ["/CalFiles/ph.csv"] = "OPTIONS, GET, HEAD, PUT",
  ["/CalFiles/calTrg.csv"] = "OPTIONS, GET, HEAD, PUT",
}
local read_only = "OPTIONS, GET, HEAD"

local r = lighty.r
local path = r.req_attr["uri.path"]
local allow = writable[path] or read_only
-- A cache between page and board must not serve an old status as fresh.
if path:sub(1, 9) == "/ramdisk/" then
  r.resp_header["Cache-Control"] = "no-store"
end
local method = r.req_attr["request.method"]
if method == "OPTIONS" then
  r.resp_header["Allow"] = allow
  return 204
end
for allowed in allow:gmatch("[A-Z]+") do
  if allowed == method then
    return 0
  end
end
-- With a body of its own the answer keeps its headers (lighttpd's error page would drop them).
r.resp_header["Allow"] = allow
r.resp_header["Content-Type"] = "text/plain; charset=utf-8"
r.resp_body:set(method .. " is not allowed here; allowed: " .. allow .. "\n")
return 405
