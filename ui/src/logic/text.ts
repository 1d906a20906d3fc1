// Code points, not UTF-16 units: a surrogate pair counts once, a lone surrogate counts on its own.
// A plain loop keeps this cheap on long texts, since it runs on every keystroke.
export function characterCount(text: string): number {
  let count = text.length;
  const last = text.length - 1;
  for (let i = 0; i < last; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        count--;
        i++;
      }
    }
  }
  return count;
}

const grouping = new Intl.NumberFormat("en-US");

// No singular form on purpose: "1 characters".
export function counterText(text: string): string {
  return `${grouping.format(characterCount(text))} characters`;
}

export function withWavExtension(path: string): string {
  return /\.wav$/i.test(path) ? path : `${path}.wav`;
}

export function isBlank(text: string): boolean {
  return text.trim() === "";
}

export function speedCaption(speed: number): string {
  return `Speed ${speed.toFixed(2)}x`;
}
