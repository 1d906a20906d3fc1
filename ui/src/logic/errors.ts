// Turns a command's rejection into the one line the user sees. The error code is never shown.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (typeof reason === "object" && reason !== null && "message" in reason) {
    return String((reason as { message: unknown }).message);
  }
  return "Something went wrong.";
}
