// Keeps the server library non-empty until the HTTP front lands.
namespace trelvo {
int server_placeholder() { return 0; }
}  // namespace trelvo
