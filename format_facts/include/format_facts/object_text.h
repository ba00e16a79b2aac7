// Object text (.mot) line forms, shared by the writer (exp_mot) and the reader
// (mot2mob).
//
// MOT_FMT_* are the writer's printf forms, one per line kind, each ending in the
// line end "\n" (the writer's text-mode stream turns it into CR LF on Windows).
// MOT_KEY_* are the keywords the reader recognises as case-insensitive prefixes
// of a data line; MOT_SCAN_* are the case-sensitive scanf forms the reader then
// takes the values in. Changing any of these changes the file format.
#pragma once

// ---- writer forms --------------------------------------------------------
// Number of sub-object lines that follow (the reader parses nothing by it;
// the converter compares it with what it found, to warn of a cut file).
#define MOT_FMT_HEADER "# Objects: %d\n"
// Comment: the node's wire colour word, for a node without material.
#define MOT_FMT_NODE_COLOUR ";MaterialColor %X\n"
// Comment: class name, tree depth, name, texture file name, falloff,
// requirement flags, transparency code of one material of the node's tree.
#define MOT_FMT_MATERIAL_TREE \
  ";Material(%s) Name(%d)(%s) MN(%s) Falloff(%.2f) Req(%5X) Trans(%d)\n"
// The node's name; names every following sub-object.
#define MOT_FMT_NODE_NAME "NodeName: %s\n"
// Comment: vertex, face, texture-vertex and colour-vertex counts of the node.
#define MOT_FMT_NODE_TOTALS ";TotalObj Verts %d, Faces %d, NTV %d, NCV %d\n"
// Starts a sub-object: material ID, vertex lines, face lines that follow.
#define MOT_FMT_SUBOBJECT "SObj: MID %d, Verts %d, Faces %d\n"
// Comment: depth, name, falloff, transparency, map-1 flag, map-2 flag.
#define MOT_FMT_MATERIAL_SUMMARY \
  ";Material Name(%d)(%s) Falloff(%.2f) Trans=%d Map1=%d Map2=%d\n"
// The sub-object's material: falloff, map-1 flag, map-2 blend, flags, name,
// then a fixed remark.
#define MOT_FMT_MATERIAL \
  "Material %.4f %d %.4f %X %s ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)\n"
// Vertex lines: x y z [u v] [RRGGBB].
#define MOT_FMT_VERTEX "\t%8.2f %8.2f %8.2f\n"
#define MOT_FMT_VERTEX_UV "\t%8.2f %8.2f %8.2f\t%6.4f %6.4f\n"
#define MOT_FMT_VERTEX_COLOUR "\t%8.2f %8.2f %8.2f\t%2.2X%2.2X%2.2X\n"
#define MOT_FMT_VERTEX_UV_COLOUR "\t%8.2f %8.2f %8.2f\t%6.4f %6.4f\t%2.2X%2.2X%2.2X\n"
// Comment: smallest x y z, then largest x y z of the sub-object's vertices.
#define MOT_FMT_BOUNDS ";MinMax: %8.2f %8.2f %8.2f\t%8.2f %8.2f %8.2f\n"
// One triangle: three 0-based indices into the sub-object's vertex list.
#define MOT_FMT_FACE "%3d %3d %3d\n"

// ---- reader keywords (case-insensitive line prefixes) ----------------------
#define MOT_KEY_HEADER "# Objects:"
#define MOT_KEY_NODE_NAME "NodeName:"
#define MOT_KEY_SUBOBJECT "sobj:"
#define MOT_KEY_MATERIAL "Material"

// ---- reader forms (case-sensitive scanf forms) ----------------------------
#define MOT_SCAN_HEADER "# Objects: %d"
#define MOT_SCAN_NODE_NAME "NodeName: %s"
#define MOT_SCAN_SUBOBJECT "SObj: MID %d, Verts %d, Faces %d"
#define MOT_SCAN_MATERIAL "Material %g %d %g %X %s"
#define MOT_SCAN_VERTEX_UV_COLOUR "%g %g %g %g %g %X"
#define MOT_SCAN_VERTEX_UV "%g %g %g %g %g"
#define MOT_SCAN_VERTEX_COLOUR "%g %g %g %X"
#define MOT_SCAN_VERTEX "%g %g %g"
#define MOT_SCAN_FACE "%d %d %d"

// ---- limits ----------------------------------------------------------------
// A data line holds at most this many characters; longer physical lines are
// read in pieces of this size. A CR before the LF is part of the line end.
#define MOT_LINE_MAX 255
// Node and material names keep at most this many characters.
#define MOT_NAME_MAX 63
