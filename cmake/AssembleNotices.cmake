# Script mode: writes OUTPUT, the notices shown in the About overlay: HEAD (our own list of
# what the program ships) followed by the full licence texts of LICENSES_DIR, each a paragraph
# headed by the licence's name.
file(READ "${HEAD}" _notices)
foreach(_entry
        "OFL-1.1=SIL Open Font License, Version 1.1"
        "AGPL-3.0-only=GNU Affero General Public License, version 3"
        "GPL-3.0-only=GNU General Public License, version 3"
        "LGPL-2.1-or-later=GNU Lesser General Public License, version 2.1"
        "GPL-2.0-or-later=GNU General Public License, version 2")
    string(FIND "${_entry}" "=" _eq)
    string(SUBSTRING "${_entry}" 0 ${_eq} _id)
    math(EXPR _from "${_eq} + 1")
    string(SUBSTRING "${_entry}" ${_from} -1 _title)
    file(READ "${LICENSES_DIR}/${_id}.txt" _text)
    string(STRIP "${_text}" _text)
    string(APPEND _notices "\n${_title}:\n${_text}\n")
endforeach()
file(WRITE "${OUTPUT}" "${_notices}")
