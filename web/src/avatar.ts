// Avatar pictures travel as base64 JPEG: square, at most 96 pixels, at most 12000
// characters. The picture is scaled down and the quality lowered until it fits.
export const AVATAR_SIZE = 96;
export const AVATAR_MAX_CHARS = 12000;

export function makeAvatar(source: CanvasImageSource & { width: number; height: number }): string | null {
  const c = document.createElement("canvas");
  c.width = c.height = AVATAR_SIZE;
  const ctx = c.getContext("2d");
  if (!ctx) return null;
  const side = Math.min(source.width, source.height);
  ctx.fillStyle = "#ffffff"; // JPEG has no transparency
  ctx.fillRect(0, 0, AVATAR_SIZE, AVATAR_SIZE);
  ctx.drawImage(source, (source.width - side) / 2, (source.height - side) / 2, side, side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
  for (let q = 0.9; q >= 0.3; q -= 0.1) {
    const url = c.toDataURL("image/jpeg", q);
    const b64 = url.slice(url.indexOf(",") + 1);
    if (url.startsWith("data:image/jpeg") && b64.length <= AVATAR_MAX_CHARS) return b64;
  }
  return null;
}
