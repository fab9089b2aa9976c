// One include, of the header LAYOUT_HEADER names: built against one library, this file shows
// whether that library lets a file see the header.
#include LAYOUT_HEADER
