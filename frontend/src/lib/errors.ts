// Command errors arrive as text; a thrown Error (a failed transport, a bug) carries its text
// in `message`. Screens show the same message either way.
export function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
