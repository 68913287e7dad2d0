// The <video> shows the screen with object-fit: contain, so the picture is a centred
// rectangle inside the element, with bars on two sides when the aspect ratios differ.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where the picture sits inside an element of size (ew, eh), in the element's pixels. */
export function contentBox(ew: number, eh: number, vw: number, vh: number): Box | null {
  if (!(ew > 0 && eh > 0 && vw > 0 && vh > 0)) return null;
  const scale = Math.min(ew / vw, eh / vh);
  const width = vw * scale;
  const height = vh * scale;
  return { left: (ew - width) / 2, top: (eh - height) / 2, width, height };
}

/** A point in the element's pixels as fractions of the picture; null on the bars,
 *  unless clamp is set (a button released over a bar must still be released). */
export function normalize(box: Box, px: number, py: number, clamp = false): { x: number; y: number } | null {
  let x = (px - box.left) / box.width;
  let y = (py - box.top) / box.height;
  if (clamp) {
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
  } else if (x < 0 || x > 1 || y < 0 || y > 1) {
    return null;
  }
  return { x, y };
}
