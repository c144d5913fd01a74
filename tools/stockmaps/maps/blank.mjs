// The plain picture new maps start from: a light floor with a faint grid.
export function blankSVG() {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="800" viewBox="0 0 1200 800">
<defs><pattern id="grid" width="40" height="40" patternUnits="userSpaceOnUse"><rect width="40" height="40" fill="#f6f4ef"/><path d="M40 0H0V40" fill="none" stroke="#e8e4da" stroke-width="1.5"/></pattern></defs>
<rect width="1200" height="800" fill="url(#grid)"/>
</svg>
`;
}
