// Conversions between the platform's string map and JSON object text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>

#include <json-c/json.h>

#include "common/edge.h"
#include "common/log.h"
#include "text_internal.h"

namespace brax::text {
namespace {

// Drops the one reference the owner holds, which frees the object with its members on every return
// path.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// *pszJson must be null or come from malloc: on success it is freed and replaced, on failure it
// stays as it was.
int HashToJsonString(SzHash **ppHash, char **pszJson)
{
    JsonPtr obj(json_object_new_object());
    if (!ppHash || !pszJson || !*ppHash)
        return -1;
    ListPtr keys = Keys(*ppHash);
    if (!keys) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    if (!obj) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory.");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = keys->ppItem[i];
        const char *value = key ? BLIBCSzHashGetValue(*ppHash, key) : nullptr;
        // The object takes over the new string, so it needs no release of its own. Keys without a
        // value are left out of the JSON text.
        if (value)
            json_object_object_add(obj.get(), key, json_object_new_string(value));
    }
    const char *text = json_object_to_json_string(obj.get());
    // The text belongs to obj and goes away with it when the function returns, so the caller gets
    // a copy to free.
    char *copy = text ? strdup(text) : nullptr;
    if (!copy) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory.");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    std::free(*pszJson);
    *pszJson = copy;
    return 0;
}

// The text a scalar member puts into the map; "" for null, objects and arrays.
const char *RenderMember(json_object *value, char *buf, size_t cbBuf)
{
    buf[0] = '\0';
    switch (json_object_get_type(value)) {
    case json_type_boolean:
        std::snprintf(buf, cbBuf, "%d", json_object_get_boolean(value) ? 1 : 0);
        return buf;
    case json_type_double:
        // Six decimals are written whatever the number, so 1.5 becomes "1.500000".
        std::snprintf(buf, cbBuf, "%f", json_object_get_double(value));
        return buf;
    case json_type_int:
        // Read as a 32-bit number; json-c returns the nearest limit for larger ones, so 3000000000
        // becomes "2147483647".
        std::snprintf(buf, cbBuf, "%d", json_object_get_int(value));
        return buf;
    case json_type_string:
        // Points into the JSON value and not into buf, so long strings are not cut, but the text
        // is valid only while the parsed tree lives.
        return json_object_get_string(value);
    default:
        return buf;
    }
}

// Merges into a map the caller has already allocated. On a failure in the middle, the members set
// so far stay in it.
int JsonStringToHash(const char *szJsonString, SzHash **ppHashParam)
{
    if (!szJsonString || !ppHashParam || !*ppHashParam) {
        BRAX_LOG(LOG_ERR, "%s:%d Need szJsonString and ppHashParam");
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    JsonPtr root(json_tokener_parse(szJsonString));
    if (!root) {
        BRAX_LOG(LOG_ERR, "%s:%d fail to parse json string:%s", szJsonString);
        BRAX_ERR_SET(BLIBC_ERR_PARSE);
        return -1;
    }
    // An array or a bare number is valid JSON too, but the member loop below works on objects
    // only.
    if (!json_object_is_type(root.get(), json_type_object)) {
        BRAX_LOG(LOG_ERR, "%s:%d not a object in json string:%s", szJsonString);
        BRAX_ERR_SET(BLIBC_ERR_PARSE);
        return -1;
    }
    // Large enough for the longest number: "%f" of a double near the top of its range takes 309
    // digits, a point, six decimals and perhaps a sign, 317 characters.
    char buf[512];
    json_object_object_foreach(root.get(), key, value)
    {
        const char *text = RenderMember(value, buf, sizeof(buf));
        // What the map already holds wins, and empty texts are not stored: with a=2 in the map,
        // {"a":"1","b":"","c":true} leaves a=2, adds no b and adds c=1.
        if (!text || !*text || BLIBCSzHashGetValue(*ppHashParam, key))
            continue;
        if (BLIBCSzHashSetValue(ppHashParam, key, text) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashSetValue failed. key:%s, value:%s", key, text);
            return -1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace brax::text

using namespace brax::text;

extern "C" {

int BRAXHashToJsonString(SzHash **ppHash, char **pszJson)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return HashToJsonString(ppHash, pszJson); });
}

int BRAXJsonStringToHash(const char *szJsonString, SzHash **ppHashParam)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return JsonStringToHash(szJsonString, ppHashParam); });
}

}  // extern "C"
