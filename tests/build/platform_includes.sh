#!/bin/bash
# The platform stand-in is meant to be replaced by the appliance's own
# library: its files include only each other and system headers.
# platform_includes.sh SRC_PLATFORM_DIR
dir=$1
status=0
for f in "$dir"/*.cpp "$dir"/*.h; do
    while IFS= read -r inc; do
        name=${inc#*\"}
        name=${name%%\"*}
        if [[ $name == */* || ! -f $dir/$name ]]; then
            echo "$(basename "$f"): includes \"$name\", which is not a file of the platform"
            status=1
        fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f")
    # <...> names only system headers, never one of the library's own.
    while IFS= read -r inc; do
        name=${inc#*<}
        name=${name%%>*}
        if [[ -f $dir/../$name || -f $dir/../../include/$name ]]; then
            echo "$(basename "$f"): includes <$name> from the library's sources"
            status=1
        fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$f")
done
exit $status
